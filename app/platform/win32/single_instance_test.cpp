// A refused copy's hand-off to the holder: the right to take the foreground
// is given before the broadcast, so the holder may bring its window forward
// when the broadcast arrives (wine does not enforce the foreground rules, so
// the order is checked on recorded calls).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/platform/win32/backend.h"

namespace tarnel::platform::win32 {
namespace {

TEST(ShowExisting, AnyProcessMayTakeTheForegroundBeforeTheBroadcast) {
  std::vector<std::string> calls;
  ShowExistingCalls c;
  c.allow_foreground = [&](DWORD pid) {
    calls.push_back(pid == ASFW_ANY ? "allow any" : "allow " + std::to_string(pid));
    return TRUE;
  };
  c.post = [&](HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    calls.push_back(w == HWND_BROADCAST && wp == 0 && lp == 0 ? "broadcast " + std::to_string(msg) : "post");
    return TRUE;
  };
  const UINT msg = RegisterWindowMessageW(kShowExistingMessage);
  ASSERT_NE(msg, 0u);
  ask_holder_to_show(msg, c);
  EXPECT_EQ(calls, (std::vector<std::string>{"allow any", "broadcast " + std::to_string(msg)}));
}

}  // namespace
}  // namespace tarnel::platform::win32
