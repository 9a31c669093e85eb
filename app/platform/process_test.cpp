/*
 * Checks in a child process that exit_now runs its flush, exits with the given status and skips
 * static destructors.
 */
#include "app/platform/process.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace tarnel::platform {
namespace {

struct Flag {
  ~Flag() { std::fputs("static destructor ran\n", stderr); }
};

TEST(ExitNowDeathTest, FlushesThenEndsWithoutStaticDestructors) {
  // The pattern allows only the flush's line on stderr, so any output from Flag's destructor fails
  // the test.
  EXPECT_EXIT(
      {
        static Flag flag;
        (void)flag;
        set_exit_flush([] { std::fputs("flushed\n", stderr); });
        exit_now(7);
      },
      testing::ExitedWithCode(7), "^flushed\n$");
}

}  // namespace
}  // namespace tarnel::platform
