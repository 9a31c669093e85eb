// The benchmarks' reading of this process's memory from /proc.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace tarnel::bench {

// A status line of /proc/self/status ("VmRSS", "VmHWM") in KiB, -1 if absent.
inline long long proc_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(std::string(key) + ":", 0) == 0) return std::atoll(line.c_str() + std::strlen(key) + 1);
  return -1;
}

// Starts the peak (VmHWM) again from the present size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace tarnel::bench
