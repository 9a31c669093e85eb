#include "core/log/status.h"

#include <gtest/gtest.h>

namespace tarnel {
namespace {

TEST(Status, RowsInOrder) {
  struct C {
    bool connected;
    const char* peer;
    bool pairing, paused;
    int shared, paired;
    Status want;
  } cases[] = {
      {true, "Anna's Mac", true, true, 3, 1,
       {"warn", "Paused", "Sharing paused — your Mac can't connect",
        "Sharing is paused. Resume it to let your Mac connect."}},
      {true, "Anna's Mac", true, false, 1, 1,
       {"ok", "Connected", "Connected to Anna's Mac", "Sharing 1 folder with Anna's Mac."}},
      {true, "your Mac", false, false, 0, 1,
       {"ok", "Connected", "Connected to your Mac", "Sharing 0 folders with your Mac."}},
      {true, "M", false, false, 2, 1, {"ok", "Connected", "Connected to M", "Sharing 2 folders with M."}},
      {false, "", true, false, 0, 0,
       {"warn", "Waiting", "Ready to connect — enter the code on your Mac",
        "Enter the connecting code in Orvane on your Mac."}},
      {false, "", false, false, 0, 2,
       {"warn", "Set up", "Add a folder to share, then Open to Connect",
        "Add a folder to share, then Open to Connect."}},
      {false, "", false, false, 1, 1,
       {"warn", "Offline", "Paired, but not connected right now",
        "Your paired device isn't reachable right now. It will reconnect by itself when both are "
        "online."}},
      {false, "", false, false, 1, 0,
       {"warn", "Not paired yet", "Open to Connect to add your Mac",
        "No device is paired yet. Open to Connect, then enter the code in Orvane on your Mac."}},
  };
  for (const auto& c : cases) {
    auto s = compute_status(c.connected, c.peer, c.pairing, c.paused, c.shared, c.paired);
    EXPECT_EQ(s.tone, c.want.tone);
    EXPECT_EQ(s.word, c.want.word);
    EXPECT_EQ(s.line, c.want.line);
    EXPECT_EQ(s.summary, c.want.summary);
  }
}

}  // namespace
}  // namespace tarnel
