// jq as the reader of the files the model writes (POSIX tests).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace tarnel::app::test {

inline constexpr const char* kJq = "/usr/bin/jq";
inline bool have_jq() { return ::access(kJq, X_OK) == 0; }

// What a shell command prints, without the final line feed; " (failed)" after
// it when the command failed.
inline std::string run_command(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (rc != 0) out += " (failed)";
  return out;
}

// Whether a program of that name is on the PATH.
inline bool have_program(const char* name) {
  return run_command(std::string("command -v ") + name + " >/dev/null") == "";
}

// jq -c's output for filter over file, its errors included.
inline std::string jq(const std::string& filter, const std::filesystem::path& file) {
  return run_command(std::string(kJq) + " -c '" + filter + "' '" + file.string() + "' 2>&1");
}

}  // namespace tarnel::app::test
