/*
 * Hands a file to another owner for tests; returns a skip reason, or empty once chown succeeds.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

std::string give_to_other_user(const std::filesystem::path& path) {
  if (::geteuid() != 0) return "giving a file to another user needs root";
  if (::chown(path.c_str(), 65534, 65534) != 0) {
    ADD_FAILURE() << "chown " << path;
    return "chown failed";
  }
  return "";
}
