/*
 * On this platform the helper never succeeds: it always returns a skip reason.
 */
#include <filesystem>
#include <string>

std::string give_to_other_user(const std::filesystem::path&) {
  return "giving a file to another user needs the restore privilege, which wine does not model";
}
