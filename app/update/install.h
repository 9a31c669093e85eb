// The pieces of the in-app update that need no program around them: version
// comparison, which release file this build can install, taking the program
// out of a release archive, sweeping old download folders, and the text of
// the helper script that waits for the program to end, puts the new file in
// place (or runs the setup package) and starts the program again.
//
// The scripts come in two dialects of the same shape: the Windows command
// interpreter's (lines ending in CR LF; every path in double quotes with "%"
// doubled) and POSIX sh (every path in single quotes), so the whole road also
// runs on Linux.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/updateinfo.h"
#include "base/result.h"

namespace tarnel::app::update {

// The architecture this build installs.
inline constexpr std::string_view kArch = "amd64";
// Most bytes taken out of an archive for the program file (512 MiB).
inline constexpr uint64_t kMaxExtractedProgram = 536'870'912;
// Download folders older than this are swept.
inline constexpr std::chrono::hours kStaleUpdateAge{1};
inline constexpr std::string_view kUpdateFolderPrefix = "qxtarnel-update-";
// The program file as taken out of an archive.
inline constexpr std::string_view kExtractedName = "OrvaneTarnel.exe";

// Dotted numbers: one leading "v" dropped, each part cut at its first "-" or
// "+", anything unreadable counting 0.
std::vector<int64_t> split_version(std::string_view text);
// a is newer than b (missing parts count 0: 1.2 equals 1.2.0).
bool version_newer(std::string_view a, std::string_view b);

enum class ArtifactKind { kUnknown = 0, kTarnelExe = 1, kZip = 2, kSetup = 3 };
// "unknown", "tarnel-exe", "zip", "setup".
std::string_view artifact_word(ArtifactKind k);
// "orvanetarnel.exe" or "orvanetarnel-windows-<arch>.exe", in any case.
bool is_tarnel_exe_name(std::string_view name, std::string_view arch);
// A bare name only (no folder part): the program file, a setup package
// ("orvanetarnel-setup-….exe"), an archive (".zip", whatever its stem), or
// unknown.
ArtifactKind classify_artifact(std::string_view name, std::string_view arch);

struct PickedUpdate {
  File file;
  ArtifactKind kind = ArtifactKind::kUnknown;
};
// The best installable file among the GUI builds for Windows of arch or
// "universal": a program file or archive before a setup package, the exact
// arch before "universal", the first of equals.
std::optional<PickedUpdate> pick_update(const Manifest& m, std::string_view arch);

// Takes the one ".exe" entry of the archive out into folder as
// "OrvaneTarnel.exe" (created exclusively, 0755): it must be a regular file
// with a bare name that is_tarnel_exe_name accepts, and at most cap bytes.
// Every refusal matches errUpdateRefused; nothing is left behind on failure.
base::Result<std::filesystem::path> extract_tarnel_exe(const std::filesystem::path& archive, std::string_view arch,
                                                       const std::filesystem::path& folder,
                                                       uint64_t cap = kMaxExtractedProgram);

// Removes every "qxtarnel-update-*" entry of folder last changed more than
// max_age ago, with all it holds; errors are ignored.
void sweep_stale_updates(const std::filesystem::path& folder, std::chrono::seconds max_age = kStaleUpdateAge);

enum class ScriptDialect { kCmd, kSh };
// The dialect of this build's system, and the script's name for a process.
ScriptDialect native_dialect();
std::string script_name(ScriptDialect d, int64_t pid);

// A path as a script names it: "…" with every "%" doubled (cmd), '…' (sh).
std::string script_quote(ScriptDialect d, std::string_view path);
// The lines (without their endings) that wait for the process pid to end,
// at most 60 rounds of about a second: cmd asks the task list for the pid in
// CSV form without a header and looks for exe_name in it; sh asks kill -0.
std::vector<std::string> wait_for_exit_lines(ScriptDialect d, int64_t pid, std::string_view exe_name);
// The wait, then the new file copied over the program, the program started,
// the download folder and the script removed; lines end in CR LF for cmd.
std::string swap_script(ScriptDialect d, int64_t pid, const std::filesystem::path& program,
                        const std::filesystem::path& new_file, const std::filesystem::path& folder);
// The same with the setup package run silently in place of the copy.
std::string setup_script(ScriptDialect d, int64_t pid, const std::filesystem::path& program,
                         const std::filesystem::path& setup, const std::filesystem::path& folder);

}  // namespace tarnel::app::update
