/*
 * Runs the program's own update. start_check spawns a task that fetches signed update information,
 * compares its version with the running one and publishes a "self" banner to the model.
 * install_update spawns run_install, which fetches and verifies a build in a new owner-only folder
 * under the shell's temp dir, writes a helper script and starts it, then asks the program to quit.
 * installing_ allows only one install at a time, and tasks_ runs both kinds of task until close().
 * Install failures notify the user and open the download page.
 */
#include "app/update/updater.h"

#include <sodium.h>

#include <system_error>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/version.h"
#include "core/log/corrlog.h"
#include "os/os.h"

namespace tarnel::app::update {

using base::Error;
using base::Result;
namespace fs = std::filesystem;

namespace {

void remove_folder(const fs::path& folder) {
  std::error_code ec;
  // Errors are ignored: callers are already on a failure path or handing off.
  fs::remove_all(folder, ec);
}

// A new owner-only "qxtarnel-update-<random>" in dir.
Result<fs::path> make_download_folder(const fs::path& dir) {
  // randombytes_buf must not be used before sodium_init succeeds.
  if (sodium_init() < 0) return Error::make("libsodium init failed");
  // Eight random bytes make 16 hex characters. Creation is tried at most four times (attempts 0 to
  // 3), and the last error is returned.
  for (int attempt = 0;; ++attempt) {
    std::array<uint8_t, 8> r{};
    randombytes_buf(r.data(), r.size());
    fs::path p = dir / os::path_of_utf8(std::string(kUpdateFolderPrefix) + base::hex_encode(r));
    Error e = os::make_dir_owner_only(p);
    if (!e) return p;
    if (attempt >= 3) return e;
  }
}

}  // namespace

std::string latest_version_text(std::string_view version) {
  return "You're on the latest version (" + std::string(version) + ").";
}

Updater::Updater(UpdaterOptions options)
    : o_(std::move(options)), version_(o_.version.empty() ? std::string(base::kVersion) : o_.version) {}

Updater::~Updater() { close(); }

void Updater::close() { tasks_.close(); }

std::string Updater::download_page() const { return "https://" + o_.fetch.host + "/download/tarnel"; }

// A non-zero pid option replaces the real process id, which names the script and is passed into
// it.
int64_t Updater::pid() const { return o_.pid ? o_.pid : os::process_id(); }

void Updater::notify(const std::string& text) {
  // Without a model the notification is dropped.
  if (o_.model) o_.model->notify(kUpdateTitle, text);
}

void Updater::start_check(bool user) {
  (void)tasks_.spawn([this, user](const base::Context& ctx) { check_for_update(user, ctx); });
}

void Updater::check_for_update(bool user, const base::Context& ctx) {
  auto [deadline, cancel] = base::with_timeout(ctx, kUpdateCheckTimeout);
  auto m = fetch_latest(deadline, o_.fetch, o_.real_state_dir);
  // Cancels as soon as the fetch returns, so the timeout does not outlive it.
  cancel();
  if (!m) {
    ilog("update: check failed \u2014 {} (staying on {})", m.error().message(), version_);
    // Only checks the user asked for notify on failure; automatic ones only log.
    if (user) notify(is(m.error(), errUpdateRefused) ? kCheckRefused : kCheckFailed);
    return;
  }
  // An empty version counts as nothing newer; the "self" banner is then cleared.
  if (m->version.empty() || !version_newer(m->version, version_)) {
    o_.model->set_update("self", UpdateBanner{});
    if (user) notify(latest_version_text(version_));
    return;
  }
  UpdateBanner b;
  b.available = true;
  b.latest = m->version;
  b.notes = std::string(base::trim_ascii_space(m->notes));
  b.url = download_page();
  b.source = "self";
  // An installable file turns the banner's link into a direct download and enables install;
  // otherwise the link stays the download page.
  if (auto picked = pick_update(*m, kArch)) {
    b.url = picked->file.url;
    b.can_install = true;
    ilog("update: {} offers {} ({}) for in-app install", m->version, picked->file.file, artifact_word(picked->kind));
  }
  o_.model->set_update("self", std::move(b));
}

void Updater::on_update_notice(const UpdateNotice& n) {
  // Notices that are empty or not newer are ignored; this banner never offers in-app install.
  if (n.latest.empty() || !version_newer(n.latest, version_)) return;
  UpdateBanner b;
  b.available = true;
  b.latest = n.latest;
  b.notes = std::string(base::trim_ascii_space(n.notes));
  b.url = download_page();
  b.source = "mac";
  o_.model->set_update("mac", std::move(b));
}

bool Updater::install_update() {
  // exchange returns the old value, so a call made while an install runs returns false. A failed
  // spawn clears the flag again.
  if (installing_.exchange(true)) return false;
  if (!tasks_.spawn([this](const base::Context& ctx) { run_install(ctx); })) {
    installing_ = false;
    return false;
  }
  return true;
}

void Updater::run_install(const base::Context& ctx) {
  // Free for another try unless this one hands the program over to the script.
  struct Release {
    std::atomic<bool>& flag;
    bool keep = false;
    ~Release() {
      if (!keep) flag = false;
    }
  } release{installing_};
  const std::string page = download_page();
  notify(kDownloading);
  auto got = fetch_verified_update(ctx);
  if (!got) {
    ilog("update: REFUSED or failed \u2014 {} (staying on {})", got.error().message(), version_);
    notify(is(got.error(), errUpdateRefused) ? kInstallRefused : kInstallFailed);
    (void)o_.model->open_url(page);
    return;
  }
  auto program = o_.shell->program_path();
  // No program path: the folder is removed and the page opened, with no notification.
  if (!program) {
    remove_folder(got->folder);
    (void)o_.model->open_url(page);
    return;
  }
  if (Error e = launch_update_helper(*program, got->file, got->kind, got->folder)) {
    remove_folder(got->folder);
    notify(kHelperFailed);
    (void)o_.model->open_url(page);
    return;
  }
  ilog("update: installing verified {} ({}), restarting", os::utf8_of(got->file.filename()), artifact_word(got->kind));
  release.keep = true;  // the folder is the script's to remove
  if (o_.quit) o_.quit();
}

Result<Updater::Fetched> Updater::fetch_verified_update(const base::Context& ctx) {
  auto [deadline, cancel] = base::with_timeout(ctx, kUpdateInstallTimeout);
  struct Cancel {
    std::function<void()> fn;
    ~Cancel() { fn(); }
  } cancel_at_end{cancel};
  auto temp = o_.shell->temp_dir();
  if (!temp) return temp.error();
  sweep_stale_updates(*temp);
  auto m = fetch_latest(deadline, o_.fetch, o_.real_state_dir);
  if (!m) return m.error();
  // Checked again here, because the banner that led to this install may be stale.
  if (m->version.empty() || !version_newer(m->version, version_)) return Error::make("no newer version on offer");
  auto picked = pick_update(*m, kArch);
  if (!picked) return base::errorf("no installable Windows {} build in the update", kArch);
  auto folder = make_download_folder(*temp);
  if (!folder) return folder.error();
  auto path = download(deadline, o_.fetch, *folder, picked->file);
  if (!path) {
    remove_folder(*folder);
    return path.error();
  }
  // A zip is never kept: the tarnel exe is extracted from it (bounded by extract_cap), the zip is
  // deleted, and the exe is handed over as kTarnelExe. Other kinds are checked on disk again with
  // verify_file.
  if (picked->kind == ArtifactKind::kZip) {
    auto exe = extract_tarnel_exe(*path, kArch, *folder, o_.extract_cap);
    (void)os::remove_file(*path);
    if (!exe) {
      remove_folder(*folder);
      return exe.error();
    }
    return Fetched{*exe, ArtifactKind::kTarnelExe, *folder};
  }
  if (Error e = verify_file(*path, picked->file.size, picked->file.sha256)) {
    remove_folder(*folder);
    return e;
  }
  return Fetched{*path, picked->kind, *folder};
}

Error Updater::launch_update_helper(const fs::path& program, const fs::path& file, ArtifactKind kind,
                                    const fs::path& folder) {
  // Only an exe or a setup package has a script.
  if (kind != ArtifactKind::kTarnelExe && kind != ArtifactKind::kSetup)
    return base::errorf("no helper for a {} file", artifact_word(kind));
  auto temp = o_.shell->temp_dir();
  if (!temp) return temp.error();
  std::error_code ec;
  // The setup package runs from the download folder (its owner-only file
  // needs the owner's execute bit where there is one).
  if (kind == ArtifactKind::kSetup) fs::permissions(file, fs::perms::owner_exec, fs::perm_options::add, ec);
  const int64_t id = pid();
  const std::string text = kind == ArtifactKind::kSetup ? setup_script(o_.dialect, id, program, file, folder)
                                                        : swap_script(o_.dialect, id, program, file, folder);
  const fs::path path = *temp / script_name(o_.dialect, id);
  {
    auto f = os::open_owner_only(path, os::kTruncate);
    if (!f) return f.error();
    Error w = f->write_all(base::as_bytes(text));
    Error c = f->close();
    if (w || c) {
      (void)os::remove_file(path);
      return w ? w : c;
    }
  }
  // Makes the script executable where permissions apply; errors are ignored.
  fs::permissions(path, fs::perms(0755), ec);
  if (Error e = o_.shell->start_script(path)) {
    (void)os::remove_file(path);
    return e;
  }
  return Error();
}

}  // namespace tarnel::app::update
