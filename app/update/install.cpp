// Versions, release files, the archive's program, old download folders and
// the helper scripts.
#include "app/update/install.h"

#include <zip.h>

#include <algorithm>
#include <system_error>

#include "base/bytes.h"
#include "base/gotext.h"
#include "os/os.h"

namespace tarnel::app::update {

using base::Error;
using base::Result;
namespace fs = std::filesystem;

namespace {

// A decimal integer as Go's strconv.Atoi reads it: an optional sign, digits
// only, within 64 bits; anything else is 0.
int64_t read_int(std::string_view s) {
  // "-12" gives -12; "", "+", "1e3" and "9223372036854775808" all give 0.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const int d = c - '0';
    // v * 10 + d stays within INT64_MAX only while v <= (INT64_MAX - d) / 10; past that the whole
    // number counts 0.
    if (v > (INT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return neg ? -v : v;
}

}  // namespace

// "v1.2-rc1.3" splits into "1", "2-rc1" and "3", which become 1, 2 and 3 once "-rc1" is cut. An
// empty text still gives one part, {0}, and "1..2" gives {1, 0, 2}.
std::vector<int64_t> split_version(std::string_view text) {
  text = base::trim_ascii_space(text);
  if (text.starts_with("v")) text.remove_prefix(1);
  std::vector<int64_t> out;
  for (size_t at = 0;;) {
    const size_t dot = text.find('.', at);
    std::string_view part = text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    part = part.substr(0, part.find_first_of("-+"));
    out.push_back(read_int(base::trim_ascii_space(part)));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return out;
}

bool version_newer(std::string_view a, std::string_view b) {
  const auto x = split_version(a), y = split_version(b);
  // The shorter list is padded with 0 and the first difference decides: "4.10.0" against "4.9.9"
  // is settled at 10 > 9. Equal lists give false.
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const int64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p > q;
  }
  return false;
}

std::string_view artifact_word(ArtifactKind k) {
  switch (k) {
    case ArtifactKind::kTarnelExe: return "tarnel-exe";
    case ArtifactKind::kZip: return "zip";
    case ArtifactKind::kSetup: return "setup";
    // A value outside the enumerators also leaves the switch and reads as "unknown".
    case ArtifactKind::kUnknown: break;
  }
  return "unknown";
}

bool is_tarnel_exe_name(std::string_view name, std::string_view arch) {
  const std::string n = base::lower_ascii(name);
  return n == "orvanetarnel.exe" || n == "orvanetarnel-windows-" + base::lower_ascii(arch) + ".exe";
}

ArtifactKind classify_artifact(std::string_view name, std::string_view arch) {
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) return ArtifactKind::kUnknown;
  const std::string n = base::lower_ascii(name);
  if (n.ends_with(".exe")) {
    // Any ".exe" holding "setup" must carry the setup prefix; otherwise it is unknown, even if it
    // would pass as a program name.
    if (n.find("setup") != std::string::npos)
      return n.starts_with("orvanetarnel-setup-") ? ArtifactKind::kSetup : ArtifactKind::kUnknown;
    return is_tarnel_exe_name(name, arch) ? ArtifactKind::kTarnelExe : ArtifactKind::kUnknown;
  }
  return n.ends_with(".zip") ? ArtifactKind::kZip : ArtifactKind::kUnknown;
}

// Scores 2 for a program file or archive plus 1 for the exact arch: an exact-arch setup (1) loses
// to a universal program (2), and an exact-arch program or archive (3) beats both. Only a strictly
// higher score replaces best, so the first of equals stays.
std::optional<PickedUpdate> pick_update(const Manifest& m, std::string_view arch) {
  std::optional<PickedUpdate> best;
  int best_score = -1;
  for (const File& f : m.files) {
    if (f.platform != "windows" || f.kind != "gui" || (f.arch != arch && f.arch != "universal")) continue;
    const ArtifactKind kind = classify_artifact(f.file, arch);
    if (kind == ArtifactKind::kUnknown) continue;
    const int score = (kind != ArtifactKind::kSetup ? 2 : 0) + (f.arch == arch ? 1 : 0);
    if (score > best_score) {
      best_score = score;
      best = PickedUpdate{f, kind};
    }
  }
  return best;
}

namespace {

// Turns libzip's open error code into its message; zip_error_fini then frees the error.
Error zip_open_failure(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  Error e = Error::make(fmt::format("open {}: {}", "update archive", zip_error_strerror(&ze)));
  zip_error_fini(&ze);
  return e;
}

// A regular file by the entry's external attributes: the Unix mode when the
// archive was made on Unix (and gives one), else the DOS attributes, where
// the folder (0x10) and reparse-point (0x400) bits mark what is not a file.
bool is_regular_entry(zip_t* za, zip_uint64_t i, std::string_view name) {
  if (name.ends_with("/")) return false;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  // Attributes that cannot be read count as not a regular file.
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return false;
  if (opsys == ZIP_OPSYS_UNIX) {
    // The Unix mode sits in the high 16 bits; 0170000 masks the file type and 0100000 is a regular
    // file. A zero mode falls through to the DOS bits.
    const zip_uint32_t mode = attr >> 16;
    if (mode != 0) return (mode & 0170000) == 0100000;
  }
  return (attr & 0x410) == 0;
}

}  // namespace

Result<fs::path> extract_tarnel_exe(const fs::path& archive, std::string_view arch, const fs::path& folder,
                                    uint64_t cap) {
  int code = 0;
  // Opened read-only, and Closer discards the handle, so nothing is ever written back to the
  // archive.
  zip_t* za = zip_open(os::utf8_of(archive).c_str(), ZIP_RDONLY, &code);  // UTF-8 names on Windows too
  if (!za) return zip_open_failure(code);
  struct Closer {
    zip_t* za;
    ~Closer() { zip_discard(za); }
  } closer{za};

  std::optional<zip_uint64_t> found;
  std::string name;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  // Every entry is scanned, so a second ".exe" anywhere is refused rather than ignored; the suffix
  // test ignores case.
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (!raw || !base::lower_ascii(raw).ends_with(".exe")) continue;
    if (found) return refuse("the update archive holds more than one program");
    found = static_cast<zip_uint64_t>(i);
    name = raw;
  }
  if (!found) return refuse("no program in the update archive");
  // Checked only on the single ".exe" found: a folder part, another program's name or a
  // non-regular entry is refused.
  if (name.find_first_of("/\\") != std::string::npos || !is_tarnel_exe_name(name, arch) ||
      !is_regular_entry(za, *found, name))
    return refuse("the update archive's program is {}, not the Tarnel", base::go_quote(name));

  zip_file_t* zf = zip_fopen_index(za, *found, 0);
  if (!zf) return Error::make(fmt::format("open {}: {}", name, zip_strerror(za)));
  // Declared after closer, so the entry is closed before the archive is discarded.
  struct EntryCloser {
    zip_file_t* zf;
    ~EntryCloser() { zip_fclose(zf); }
  } entry_closer{zf};

  const fs::path target = folder / os::path_of_utf8(kExtractedName);
  // Exclusive creation fails if the target already exists, so an earlier file of that name is
  // never overwritten.
  auto out = os::open_owner_only(target, os::kExclusive);
  if (!out) return out.error();
  // One byte more than the cap tells a program that is too large from one
  // that fills it exactly.
  std::vector<char> buf(256 * 1024);
  uint64_t copied = 0;
  Error copy_err;
  // With cap 10 at most 11 bytes are asked for in all: a 10-byte entry ends on a 0-byte read with
  // copied 10, while a longer one leaves copied at 11 and is refused below.
  while (copied <= cap) {
    const uint64_t want = std::min<uint64_t>(buf.size(), cap + 1 - copied);
    const zip_int64_t got = zip_fread(zf, buf.data(), want);
    if (got < 0) {
      copy_err = Error::make(fmt::format("read {}: {}", name, zip_file_strerror(zf)));
      break;
    }
    if (got == 0) break;
    if (Error e = out->write_all(base::BytesView(reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(got)))) {
      copy_err = e;
      break;
    }
    copied += static_cast<uint64_t>(got);
  }
  // Closed on every path, and the target removed on any error, so a failed copy leaves nothing
  // behind.
  Error close_err = out->close();
  if (copy_err || close_err) {
    (void)os::remove_file(target);
    // Both, as Go's errors.Join writes them: one message a line.
    std::vector<Error> errs;
    for (const Error& e : {copy_err, close_err})
      if (e) errs.push_back(e);
    if (errs.size() == 1) return errs[0];
    return Error::joined(errs[0].message() + "\n" + errs[1].message(), errs);
  }
  if (copied > cap) {
    (void)os::remove_file(target);
    return refuse("the update archive's program is larger than {} bytes", cap);
  }
  std::error_code ec;
  // Errors are ignored; a mode that cannot be set does not fail the extraction.
  fs::permissions(target, fs::perms(0755), ec);
  return target;
}

void sweep_stale_updates(const fs::path& folder, std::chrono::seconds max_age) {
  std::error_code ec;
  const auto cutoff = fs::file_time_type::clock::now() - max_age;
  std::vector<fs::path> stale;
  // Iteration stops at the first error; removals wait until it is done so the folder is not
  // changed while it is read.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!os::utf8_of(it->path().filename()).starts_with(kUpdateFolderPrefix)) continue;
    std::error_code tec;
    const auto t = fs::symlink_status(it->path(), tec).type() == fs::file_type::symlink
                       ? fs::file_time_type::max()  // a link is not followed, and not removed
                       : fs::last_write_time(it->path(), tec);
    // An entry whose time cannot be read is kept.
    if (!tec && t < cutoff) stale.push_back(it->path());
  }
  // A failed removal does not stop the others; ec is overwritten and not read.
  for (const auto& p : stale) fs::remove_all(p, ec);
}

ScriptDialect native_dialect() {
#ifdef _WIN32
  return ScriptDialect::kCmd;
#else
  return ScriptDialect::kSh;
#endif
}

std::string script_name(ScriptDialect d, int64_t pid) {
  return fmt::format("qxtarnel-swap-{}.{}", pid, d == ScriptDialect::kCmd ? "cmd" : "sh");
}

std::string script_quote(ScriptDialect d, std::string_view path) {
  std::string out;
  if (d == ScriptDialect::kCmd) {
    out.push_back('"');
    for (char c : path) {
      // Doubling "%" stops cmd from expanding variables inside the path: "100%" is written
      // "100%%".
      if (c == '%') out.push_back('%');
      out.push_back(c);
    }
    out.push_back('"');
    return out;
  }
  out.push_back('\'');
  for (char c : path) {
    // Inside single quotes only the quote itself is special, so it is written as close, escaped
    // quote, reopen: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::vector<std::string> wait_for_exit_lines(ScriptDialect d, int64_t pid, std::string_view exe_name) {
  // The wait ends once pid is gone or no longer runs exe_name, or after 60 rounds; either way the
  // script goes on.
  if (d == ScriptDialect::kCmd)
    // The CSV form names the image in full (the table cuts it at 25
    // characters), and ping waits without a console, which timeout needs.
    return {
        "set /a n=0",
        ":wait",
        fmt::format("tasklist /FI \"PID eq {}\" /FO CSV /NH | find /I {} >nul || goto waited", pid,
                    script_quote(d, exe_name)),
        "set /a n+=1",
        "if %n% GEQ 60 goto waited",
        "ping -n 2 127.0.0.1 >nul",
        "goto wait",
        ":waited",
    };
  // kill -0 only tests that pid exists; after 60 one-second sleeps the loop breaks and the script
  // goes on regardless.
  return {
      "n=0",
      fmt::format("while kill -0 {} 2>/dev/null; do", pid),
      "  n=$((n + 1))",
      "  [ \"$n\" -ge 60 ] && break",
      "  sleep 1",
      "done",
  };
}

namespace {

// The order is fixed: header, wait, the work line, restart of program, removal of folder, then of
// the script itself; every line, the last included, ends in eol.
std::string script(ScriptDialect d, int64_t pid, const fs::path& program, const std::string& work,
                   const fs::path& folder) {
  const std::string prog = script_quote(d, os::utf8_of(program));
  std::vector<std::string> lines;
  if (d == ScriptDialect::kCmd) {
    lines = {"@echo off", "chcp 65001 >nul"};  // the paths below are UTF-8
  } else {
    lines = {"#!/bin/sh"};
  }
  // The base name by either separator, so a Windows path reads the same
  // wherever the script is written.
  std::string exe = os::utf8_of(program);
  // sh splits only at "/", since a backslash is an ordinary character in a POSIX name.
  if (size_t s = exe.find_last_of(d == ScriptDialect::kCmd ? "/\\" : "/"); s != std::string::npos) exe.erase(0, s + 1);
  for (auto& l : wait_for_exit_lines(d, pid, exe)) lines.push_back(std::move(l));
  lines.push_back(work);
  if (d == ScriptDialect::kCmd) {
    // The empty title is needed because start takes its first quoted argument as the window title.
    lines.push_back("start \"\" " + prog);
    lines.push_back("rmdir /S /Q " + script_quote(d, os::utf8_of(folder)) + " 2>nul");
    lines.push_back("del \"%~f0\"");  // the script itself, last
  } else {
    // Started in the background with its standard streams detached, so the script goes on and
    // removes itself.
    lines.push_back(prog + " </dev/null >/dev/null 2>&1 &");
    lines.push_back("rm -rf " + script_quote(d, os::utf8_of(folder)) + " 2>/dev/null");
    lines.push_back("rm -f \"$0\"");
  }
  const char* eol = d == ScriptDialect::kCmd ? "\r\n" : "\n";
  std::string out;
  for (const auto& l : lines) out += l + eol;
  return out;
}

}  // namespace

std::string swap_script(ScriptDialect d, int64_t pid, const fs::path& program, const fs::path& new_file,
                        const fs::path& folder) {
  const std::string from = script_quote(d, os::utf8_of(new_file)), to = script_quote(d, os::utf8_of(program));
  // /Y and -f overwrite the program without a prompt; the output is silenced.
  const std::string work = d == ScriptDialect::kCmd ? "copy /Y " + from + " " + to + " >nul"
                                                    : "cp -f " + from + " " + to + " >/dev/null";
  return script(d, pid, program, work, folder);
}

std::string setup_script(ScriptDialect d, int64_t pid, const fs::path& program, const fs::path& setup,
                         const fs::path& folder) {
  // The quoted setup path with its silent flags is the work line; program is still restarted
  // afterwards.
  const std::string work =
      script_quote(d, os::utf8_of(setup)) + " /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS";
  return script(d, pid, program, work, folder);
}

}  // namespace tarnel::app::update
