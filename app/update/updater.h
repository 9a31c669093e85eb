// The update banner's keeper and the in-app install. The program checks the
// vendor's signed update information once at start-up (quietly) and when the
// user asks (with a notification either way), and turns the Mac's update
// notices into the same banner. When the information offers a Windows file
// this build can install, the banner offers the install: the file is
// downloaded and checked, a helper script is written that waits for this
// process to end, puts the new program in place (or runs the setup package
// silently) and starts it, and the program quits. Whenever an install can't
// go on the user is told and the vendor's download page opens instead.
//
// Threads: checks and installs run on the updater's own tasks (closed by
// close()), notices on the node's; the banner lives in the model under its
// update lock, and the state is pushed after it is let go. One install at a
// time: a second press while one runs starts nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "app/model/model.h"
#include "app/platform/shell.h"
#include "app/update/install.h"
#include "app/update/updateinfo.h"
#include "base/task.h"
#include "core/sync/syncmsg.h"

namespace tarnel::app::update {

inline constexpr std::chrono::seconds kUpdateCheckTimeout{12};
inline constexpr std::chrono::minutes kUpdateInstallTimeout{10};
inline constexpr const char* kUpdateTitle = "QX Tarnel";

// The user's texts.
inline constexpr const char* kCheckRefused =
    "The update information couldn't be verified, so nothing was offered. Try again later.";
inline constexpr const char* kCheckFailed = "Couldn't check for updates right now.";
inline constexpr const char* kDownloading = "Downloading the update\u2026";
inline constexpr const char* kInstallRefused =
    "The update couldn't be verified, so it wasn't installed. Opening the download page.";
inline constexpr const char* kInstallFailed = "Couldn't get the update \u2014 opening the download page.";
inline constexpr const char* kHelperFailed = "Couldn't start the updater \u2014 opening the download page.";
std::string latest_version_text(std::string_view version);  // "You're on the latest version (…)."

struct UpdaterOptions {
  UpdateOptions fetch;                   // the vendor's service, its keys and clock
  std::filesystem::path real_state_dir;  // where the information's stamp lives, also in demo mode
  std::string version;                   // this program's; empty: the build's
  Model* model = nullptr;                // the banner, notifications, the opener
  platform::Shell* shell = nullptr;      // the program's path, the temporary folder, the script's start
  std::function<void()> quit;            // the orderly end, handed to the window thread
  int64_t pid = 0;                       // whose end the script waits for; 0: this process
  ScriptDialect dialect = native_dialect();
  uint64_t extract_cap = kMaxExtractedProgram;
};

class Updater {
 public:
  explicit Updater(UpdaterOptions options);
  ~Updater();  // close()
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Ends the checks and installs still running and waits for them.
  void close();

  // check_for_update on a task of the updater's.
  void start_check(bool user);
  // Fetches the information (12 s) and sets the banner; user: the outcome
  // is told in a notification, except a newer version (the banner says so).
  void check_for_update(bool user, const base::Context& ctx = base::Context::background());
  // A Mac's notice of a newer version shows the banner with the download
  // page; the notice's own address is never used.
  void on_update_notice(const UpdateNotice& n);

  // Starts the install on a task; false (and nothing started) while one runs.
  bool install_update();
  // The install itself, on the caller's thread.
  void run_install(const base::Context& ctx);

  struct Fetched {
    std::filesystem::path file;  // the program file or setup package to use
    ArtifactKind kind = ArtifactKind::kUnknown;
    std::filesystem::path folder;  // the download folder, which holds it
  };
  // Sweeps old download folders, fetches the information, picks the file,
  // downloads and checks it into a new download folder (an archive's program
  // taken out); on failure no folder is left.
  base::Result<Fetched> fetch_verified_update(const base::Context& ctx);
  // Writes the helper script into the temporary folder and starts it.
  base::Error launch_update_helper(const std::filesystem::path& program, const std::filesystem::path& file,
                                   ArtifactKind kind, const std::filesystem::path& folder);

  // "https://<vendor host>/download/tarnel".
  std::string download_page() const;
  bool installing() const { return installing_.load(); }

 private:
  void notify(const std::string& text);
  int64_t pid() const;

  const UpdaterOptions o_;
  const std::string version_;
  std::atomic<bool> installing_{false};
  base::TaskGroup tasks_;
};

}  // namespace tarnel::app::update
