// The update banner, the user's texts and the in-app install against the
// vendor's web service played by Node's https module (update_stub.mjs, with a
// key of its own), on the real model over a loopback node and the fake
// platform; the install road through the GTK backend's shell with a real sh,
// a real process to wait for, archives by Info-ZIP's zip and sha256sum.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>

#include "app/model/test_model.h"
#include "app/platform/gtk/backend.h"
#include "app/update/test_stub.h"
#include "app/update/updater.h"
#include "core/log/corrlog.h"

extern char** environ;

namespace tarnel::app::update {
namespace {

namespace fs = std::filesystem;
using base::json;
using test::read_bytes;
using test::shell;
using test::write_bytes;

// Every offered manifest carries this same issue stamp, so offers differ only in version, notes,
// files and signature.
constexpr const char* kIssued = "2026-05-01T09:30:00Z";

// The info log's lines while it lives.
class LogLines {
 public:
  LogLines() {
    // The sink is called from whichever thread logs, and checks and installs run on the updater's
    // own tasks, so each append takes mu_.
    enable_info_logging([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  // Installs an empty function so the lambda holding this is not left behind once mu_ and lines_
  // are destroyed.
  ~LogLines() { enable_info_logging({}); }
  std::vector<std::string> lines() {
    // A copy under the lock, so a test can compare it while more lines may still arrive.
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class UpdaterStub : public test::UpdateStub {
 protected:
  void SetUp() override {
    test::UpdateStub::SetUp();
    // When the base fixture skipped or failed, nothing below is built; TearDown copes because
    // updater_ and rig_ are then still null.
    if (IsSkipped() || HasFatalFailure()) return;
    temp_ = scratch_.dir() / "temp";
    fs::create_directories(temp_);
    rig_ = std::make_unique<app::test::Rig>();
    // The fake shell reports folders inside the scratch folder, so left_in_temp sees exactly what
    // the updater leaves there.
    rig_->platform.shell_.temp = temp_;
    rig_->platform.shell_.path = scratch_.dir() / "app" / "orvanetarnel.exe";
  }
  void TearDown() override {
    // close() waits for the updater's tasks before rig_ goes, since those tasks write into the
    // model that rig_ owns.
    if (updater_) updater_->close();
    updater_.reset();
    rig_.reset();
  }

  // Each call replaces the previous Updater, whose destructor closes it; a null shell means the
  // fake platform's, and pid 0 means this process.
  Updater& updater(platform::Shell* shell = nullptr, int64_t pid = 0) {
    UpdaterOptions o;
    o.fetch = opts_;
    o.real_state_dir = state_;
    o.model = rig_->model.get();
    o.shell = shell ? shell : &rig_->platform.shell_;
    // Called from the updater's task, hence the atomic counter; on_quit_ lets a test end a real
    // process at the moment of quitting.
    o.quit = [this] {
      quits_++;
      if (on_quit_) on_quit_();
    };
    o.pid = pid;
    // The sh dialect is forced so the written script can run under a real sh here, whatever the
    // native dialect is.
    o.dialect = ScriptDialect::kSh;
    updater_ = std::make_unique<Updater>(std::move(o));
    return *updater_;
  }

  // A release file served at /rel/<name> and its signed entry.
  File serve_file(const std::string& name, std::string_view bytes, std::string arch = "amd64") {
    stub_->route("/rel/" + name, 200, bytes);
    // The bytes go through a file so sha256sum can hash them; its output is 64 hex digits, then
    // the path, so substr(0, 64) keeps only the digest.
    write_bytes(scratch_.dir() / "hash.bin", bytes);
    File f;
    f.file = name;
    f.platform = "windows";
    f.arch = std::move(arch);
    f.kind = "gui";
    f.size = static_cast<int64_t>(bytes.size());
    // A test that wants a mismatch overwrites this digest after the call.
    f.sha256 = shell("sha256sum '" + (scratch_.dir() / "hash.bin").string() + "'").substr(0, 64);
    f.url = url("/rel/" + name);
    return f;
  }
  // The signed information offering version and files.
  void offer(const std::string& version, std::vector<File> files, const char* sign = "X-QX-Tarnel-Signature") {
    Manifest m;
    m.version = version;
    // The leading spaces and trailing newline are trimmed in the banner, which shows "Faster
    // sync.".
    m.notes = "  Faster sync.\n";
    m.files = std::move(files);
    m.issued_at = kIssued;
    // sign names the header carrying the stub's signature; passing nullptr serves the same
    // information unsigned.
    stub_->route("/api/tarnel/latest", 200, base::dump_json(manifest_json(m)), sign);
  }

  UpdateBanner banner() { return rig_->model->update(); }
  std::vector<std::string> balloons() {
    std::vector<std::string> out;
    // Every notification must carry the program's title, so a wrong title fails here rather than
    // in each test.
    for (const auto& b : rig_->platform.tray_.balloons()) {
      EXPECT_EQ(b.title, "QX Tarnel");
      out.push_back(b.text);
    }
    return out;
  }
  std::vector<std::string> left_in_temp() { return test::names_in(temp_); }

  fs::path temp_;
  std::unique_ptr<app::test::Rig> rig_;
  std::unique_ptr<Updater> updater_;
  std::atomic<int> quits_{0};
  std::function<void()> on_quit_;
};

TEST_F(UpdaterStub, BannerFromOwnChecksAndMacNotices) {
  // Created before the updater so every line it logs is captured for the comparison at the end.
  LogLines log;
  Updater& u = updater();
  // The vendor host is the loopback stub's, so the page is built on 127.0.0.1.
  const std::string page = "https://127.0.0.1/download/tarnel";
  EXPECT_EQ(u.download_page(), page);
  int pushes = rig_->push_count();

  // A Mac's notice of a newer version: its address and current version are not used.
  u.on_update_notice({"4.21.0", "4.20.0", " Fixes \n", "https://elsewhere.example/get"});
  // The notes " Fixes \n" are trimmed, and the notice's own address is replaced by the download
  // page.
  EXPECT_EQ(banner(), (UpdateBanner{true, "4.21.0", "Fixes", page, "mac", false}));
  EXPECT_EQ(rig_->push_count(), ++pushes);
  // Neither versions at or below 4.20.57 nor an empty version count as newer, so none of these
  // changes or pushes anything.
  for (const char* old : {"4.20.57", "4.20.56", ""}) u.on_update_notice({old, "", "", ""});
  EXPECT_EQ(rig_->push_count(), pushes) << "a notice of no newer version changes nothing";

  // An own check finding nothing newer keeps the Mac's notice, pushes nothing,
  // and tells the user who asked.
  offer("4.20.57", {});
  // A check with user set: since nothing is newer, the outcome goes to a notification, and the
  // banner, still the Mac's, is not touched.
  u.check_for_update(true);
  EXPECT_EQ(banner().source, "mac");
  EXPECT_EQ(rig_->push_count(), pushes);
  EXPECT_EQ(balloons(), std::vector<std::string>{"You're on the latest version (4.20.57)."});

  // A newer own check replaces it; an installable file's URL stands in for the page.
  const File exe = serve_file("orvanetarnel.exe", "MZ program");
  // With both a setup package and the plain program on offer, the banner's link is the plain
  // program's URL; the "v" prefix on the version is accepted as well.
  offer("v4.22.0", {serve_file("orvanetarnel-setup-4.22.0.exe", "setup"), exe});
  u.check_for_update(false);
  EXPECT_EQ(banner(), (UpdateBanner{true, "v4.22.0", "Faster sync.", exe.url, "self", true}));
  EXPECT_EQ(rig_->push_count(), ++pushes);
  // Newer but nothing installable: the download page.
  offer("4.22.1", {serve_file("orvanetarnel-windows-arm64.exe", "arm")});
  u.check_for_update(false);
  EXPECT_EQ(banner(), (UpdateBanner{true, "4.22.1", "Faster sync.", page, "self", false}));
  offer("v4.22.0", {exe});
  // This second v4.22.0 offer logs the second of the two identical "offers" lines expected below.
  u.check_for_update(false);

  // A Mac's notice replaces an installable own banner.
  u.on_update_notice({"4.23.0", "", "", ""});
  // This notice has empty notes, so the banner's notes are empty.
  EXPECT_EQ(banner(), (UpdateBanner{true, "4.23.0", "", page, "mac", false}));

  // Failures leave the banner as it was; only the user who asked is told.
  offer("4.24.0", {}, nullptr);  // not signed
  // The unsigned check runs twice, once quietly and once with user set, giving two "not signed"
  // log lines but only one notification.
  u.check_for_update(false);
  u.check_for_update(true);
  stub_->route("/api/tarnel/latest", 404, "");
  u.check_for_update(true);
  // None of the three failing checks touched the banner, so it still holds the Mac's 4.23.0.
  EXPECT_EQ(banner().latest, "4.23.0");
  EXPECT_EQ(balloons(), (std::vector<std::string>{
                            "You're on the latest version (4.20.57).",
                            "The update information couldn't be verified, so nothing was offered. Try again later.",
                            "Couldn't check for updates right now.",
                        }));
  // An own check finding nothing newer replaces its own banner.
  u.on_update_notice({"4.24.0", "", "", ""});
  offer("4.24.0", {exe});
  // The own check replaces the Mac's 4.24.0 notice and logs the last expected line; the next
  // check, at 4.20.57, then clears the banner entirely.
  u.check_for_update(false);
  offer("4.20.57", {});
  u.check_for_update(false);
  EXPECT_EQ(banner(), UpdateBanner{});

  const auto lines = log.lines();
  const std::vector<std::string> want = {
      "update: v4.22.0 offers orvanetarnel.exe (tarnel-exe) for in-app install",
      "update: v4.22.0 offers orvanetarnel.exe (tarnel-exe) for in-app install",
      "update: check failed \u2014 update refused: update information is not signed (staying on 4.20.57)",
      "update: check failed \u2014 update refused: update information is not signed (staying on 4.20.57)",
      "update: check failed \u2014 update check status 404 (staying on 4.20.57)",
      "update: 4.24.0 offers orvanetarnel.exe (tarnel-exe) for in-app install",
  };
  EXPECT_EQ(lines, want);
}

TEST_F(UpdaterStub, InstallFailuresOpenThePageAndLeaveNothing) {
  LogLines log;
  Updater& u = updater();
  const std::string page = u.download_page();
  // A shell script rather than a Windows program: these rows fail before anything would run, so
  // only its bytes and digest matter.
  const std::string good = "#!/bin/sh\nexit 0\n";
  test::Scratch zips;
  write_bytes(zips.dir() / "orvanetarnel.exe", good);
  write_bytes(zips.dir() / "other.exe", good);
  // An archive holding two programs, for the row where extraction is refused.
  shell("cd '" + zips.dir().string() + "' && zip -q two.zip orvanetarnel.exe other.exe");
  const std::string two = read_bytes(zips.dir() / "two.zip");

  struct Row {
    const char* what;
    std::function<void()> arrange;
    std::string text;  // the second notification
    std::string logged;
  };
  const std::string refused = "The update couldn't be verified, so it wasn't installed. Opening the download page.";
  const std::string failed = "Couldn't get the update \u2014 opening the download page.";
  const Row rows[] = {
      {"no newer version", [&] { offer("4.20.57", {serve_file("orvanetarnel.exe", good)}); }, failed,
       "no newer version on offer"},
      {"no Windows build", [&] { offer("4.21.0", {serve_file("orvanetarnel-windows-arm64.exe", good, "arm64")}); },
       failed, "no installable Windows amd64 build in the update"},
      {"information not signed", [&] { offer("4.21.0", {serve_file("orvanetarnel.exe", good)}, nullptr); }, refused,
       "update refused: update information is not signed"},
      {"another file's digest",
       [&] {
         File f = serve_file("orvanetarnel.exe", good);
         // A digest no download can match, so the download is refused after fetching; the empty
         // logged text checks only the common prefix.
         f.sha256 = std::string(64, 'a');
         offer("4.21.0", {f});
       },
       refused, ""},
      {"the file is gone",
       [&] {
         File f = serve_file("orvanetarnel.exe", good);
         // The entry keeps the real digest and size, but the route now answers 404.
         stub_->route("/rel/orvanetarnel.exe", 404, "");
         offer("4.21.0", {f});
       },
       failed, "download status 404"},
      {"an archive with two programs", [&] { offer("4.21.0", {serve_file("update.zip", two)}); }, refused,
       "update refused: the update archive holds more than one program"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    r.arrange();
    // Counts taken before the row, so each row is checked only for what it added.
    const size_t shown = balloons().size(), opened = rig_->platform.shell_.opened().size();
    const size_t logged = log.lines().size();
    // Runs on this thread, so everything it does is finished when the call returns.
    u.run_install(base::Context::background());
    auto b = balloons();
    ASSERT_EQ(b.size(), shown + 2);
    EXPECT_EQ(b[shown], "Downloading the update\u2026");
    EXPECT_EQ(b[shown + 1], r.text);
    auto o = rig_->platform.shell_.opened();
    ASSERT_EQ(o.size(), opened + 1);
    EXPECT_EQ(o.back(), page);
    EXPECT_TRUE(left_in_temp().empty()) << "no download folder left";
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), logged + 1);
    EXPECT_TRUE(lines.back().starts_with("update: REFUSED or failed \u2014 " + r.logged)) << lines.back();
    EXPECT_TRUE(lines.back().ends_with(" (staying on 4.20.57)")) << lines.back();
  }
  // No row got as far as a script or a quit.
  EXPECT_TRUE(rig_->platform.shell_.scripts().empty());
  EXPECT_EQ(quits_, 0);

  // The running program's path unknown: the page, no notification after the first.
  offer("4.21.0", {serve_file("orvanetarnel.exe", good)});
  // With the program's path unknown, the install stops after "Downloading" with no second
  // notification, yet still opens the page and removes its folder.
  rig_->platform.shell_.program_error = base::Error::make("no program path");
  size_t shown = balloons().size();
  u.run_install(base::Context::background());
  EXPECT_EQ(balloons().size(), shown + 1);
  EXPECT_EQ(rig_->platform.shell_.opened().back(), page);
  EXPECT_TRUE(left_in_temp().empty());
  rig_->platform.shell_.program_error = {};

  // The script can't be started: its text, the page, nothing left.
  rig_->platform.shell_.script_error = base::Error::make("no sh");
  shown = balloons().size();
  // Here the script is written, but it can't be started, and the install still leaves the
  // temporary folder empty.
  u.run_install(base::Context::background());
  ASSERT_EQ(balloons().size(), shown + 2);
  EXPECT_EQ(balloons().back(), "Couldn't start the updater \u2014 opening the download page.");
  EXPECT_EQ(rig_->platform.shell_.opened().back(), page);
  EXPECT_TRUE(left_in_temp().empty());
  EXPECT_EQ(quits_, 0);
}

TEST_F(UpdaterStub, OneInstallAtATime) {
  Updater& u = updater();
  const std::string program = "#!/bin/sh\nexit 0\n";
  offer("4.21.0", {serve_file("orvanetarnel.exe", program)});
  // The first install held at its first notification.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, go = false;
  // Blocks the install's task at its "Downloading" notification until go is set; other
  // notifications pass straight through.
  rig_->model->set_notify([&](const std::string&, const std::string& text) {
    if (text != kDownloading) return;
    std::unique_lock lk(mu);
    held = true;
    cv.notify_all();
    cv.wait(lk, [&] { return go; });
  });
  ASSERT_TRUE(u.install_update());
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return held; });
  }
  // The first install is still held inside its task, so this press is refused.
  EXPECT_FALSE(u.install_update()) << "a second press while one runs";
  {
    std::lock_guard lk(mu);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(app::test::eventually([&] { return quits_ == 1; }));
  // After the hand-over the flag stays set, so a press made while the program quits starts
  // nothing.
  EXPECT_TRUE(u.installing()) << "handed over: no later press starts another";
  EXPECT_FALSE(u.install_update());
  u.close();
  const auto scripts = rig_->platform.shell_.scripts();
  ASSERT_EQ(scripts.size(), 1u);
  // pid 0 means the script is named for this process's own id.
  EXPECT_EQ(scripts[0], temp_ / script_name(ScriptDialect::kSh, os::process_id()));
  // The script, as written for this process, swaps in the verified file of
  // the one download folder left for it to remove.
  auto names = left_in_temp();
  std::erase(names, scripts[0].filename().string());
  ASSERT_EQ(names.size(), 1u);
  const fs::path folder = temp_ / names[0];
  EXPECT_TRUE(names[0].starts_with("qxtarnel-update-")) << names[0];
  const auto inside = test::names_in(folder);
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_TRUE(inside[0].ends_with("-orvanetarnel.exe")) << inside[0];
  EXPECT_EQ(read_bytes(folder / inside[0]), program);
  // The script text must equal swap_script's for the same process, program path, verified file and
  // folder.
  EXPECT_EQ(read_bytes(scripts[0]),
            swap_script(ScriptDialect::kSh, os::process_id(), rig_->platform.shell_.path, folder / inside[0], folder));
}

// The GTK backend's start of a script, in the test's own folders.
class RoadShell final : public platform::Shell {
 public:
  RoadShell(fs::path program, fs::path temp) : program_(std::move(program)), temp_(std::move(temp)) {}
  // Records each target, so a failed install can show its opened page in the assertion at 512.
  base::Error open(const std::string& target) override {
    opened.push_back(target);
    return {};
  }
  base::Error relaunch_self() override { return base::Error::make("not here"); }
  base::Result<fs::path> program_path() override { return program_; }
  base::Result<fs::path> temp_dir() override { return temp_; }
  // Delegates to the GTK backend so the script really runs under sh.
  base::Error start_script(const fs::path& path) override { return gtk_->start_script(path); }
  std::vector<std::string> opened;

 private:
  fs::path program_, temp_;
  std::unique_ptr<platform::Shell> gtk_ = platform::gtk::make_shell();
};

TEST_F(UpdaterStub, InstallRoadWithARealScript) {
  test::Scratch zips;
  enum Kind { kExe, kZip, kSetup };
  struct Row {
    const char* what;
    Kind kind;
  };
  for (const Row r : {Row{"the program file", kExe}, Row{"the program in an Info-ZIP archive", kZip},
                      Row{"a setup package", kSetup}}) {
    SCOPED_TRACE(r.what);
    // One folder per kind ("app-0", "app-1", "app-2"), so rows never share a program or marker.
    const fs::path app_dir = scratch_.dir() / ("app-" + std::to_string(r.kind));
    fs::create_directories(app_dir);
    const fs::path program = app_dir / "orvanetarnel.exe", marker = app_dir / "started";
    // The running program: a copy of sleep under the program's name.
    fs::copy_file("/bin/sleep", program);
    pid_t running = 0;
    {
      std::vector<std::string> argv = {program.string(), "300"};
      std::vector<char*> args = {argv[0].data(), argv[1].data(), nullptr};
      ASSERT_EQ(::posix_spawn(&running, program.c_str(), nullptr, nullptr, args.data(), environ), 0);
    }
    // The new program leaves a marker when it starts.
    const std::string fresh = "#!/bin/sh\necho \"started $$\" > '" + marker.string() + "'\n";
    write_bytes(zips.dir() / "orvanetarnel.exe", fresh);
    const std::string fresh_sha = shell("sha256sum '" + (zips.dir() / "orvanetarnel.exe").string() + "'").substr(0, 64);
    // The setup package puts the new program in place itself and records
    // its arguments; the script then starts the program.
    const fs::path setup_args = app_dir / "setup-args";
    // Stands in for a setup package: it records its arguments and copies the new program over the
    // old itself.
    const std::string setup = "#!/bin/sh\necho \"$*\" > '" + setup_args.string() + "'\ncp -f '" +
                              (zips.dir() / "orvanetarnel.exe").string() + "' '" + program.string() + "'\n";
    if (r.kind == kZip) {
      // Removed first because zip adds to an archive that already exists.
      fs::remove(zips.dir() / "update.zip");
      shell("cd '" + zips.dir().string() + "' && zip -q update.zip orvanetarnel.exe");
      offer("4.21.0", {serve_file("update.zip", read_bytes(zips.dir() / "update.zip"))});
    } else if (r.kind == kSetup) {
      offer("4.21.0", {serve_file("orvanetarnel-setup-4.21.0.exe", setup)});
    } else {
      offer("4.21.0", {serve_file("orvanetarnel.exe", fresh)});
    }
    RoadShell road(program, temp_);
    // Replacing updater_ destroys the previous row's updater; the script waits for running instead
    // of this test process.
    Updater& u = updater(&road, running);
    // Quitting ends the running program.
    on_quit_ = [running] {
      ::kill(running, SIGTERM);
      // Reaping the killed process lets the script's wait see it gone.
      int st;
      ::waitpid(running, &st, 0);
    };
    const int quits_before = quits_;
    u.run_install(base::Context::background());
    ASSERT_EQ(quits_, quits_before + 1) << "opened: " << (road.opened.empty() ? "" : road.opened.back());
    ASSERT_TRUE(app::test::eventually([&] { return fs::exists(marker); })) << "the new program never started";
    // Whichever way was taken, the program's path now holds the new program's bytes.
    EXPECT_EQ(shell("sha256sum '" + program.string() + "'").substr(0, 64), fresh_sha);
    EXPECT_TRUE(app::test::eventually([&] { return left_in_temp().empty(); }))
        << "the download folder and the script are removed";
    EXPECT_TRUE(read_bytes(marker).starts_with("started ")) << read_bytes(marker);
    if (r.kind == kSetup) {
      // The only arguments the script passes to a setup package, on one line as echo wrote them.
      EXPECT_EQ(read_bytes(setup_args), "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS\n");
    }
    // Closes this row's updater before the next row builds its own.
    updater_.reset();
  }
}

}  // namespace
}  // namespace tarnel::app::update
