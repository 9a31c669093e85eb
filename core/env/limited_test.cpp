/*
 * Tests the relay-only policy in two parts. The first covers its class and size table and its
 * wording. The second uses a node listening on loopback and covers the share service's per-device
 * stream and session claims, and what the link service grants a device with no connection.
 */
#include "core/env/limited.h"

#include <gtest/gtest.h>

#include "core/link/links.h"
#include "core/node/node.h"
#include "core/shares/service.h"

namespace tarnel {
namespace {

TEST(Limited, ClassesSizesAndTheSentence) {
  struct Case {
    TrafficClass c;
    int64_t size;
    bool carried;
  };
  // The cases probe both sides of the inclusive size limit, and a class value outside the enum
  // that nothing carries.
  for (auto [c, size, carried] : std::vector<Case>{{TrafficClass::presence, 1 << 30, true},
                                                   {TrafficClass::pairing, 0, true},
                                                   {TrafficClass::clipboard, kLimitedItemMax, true},
                                                   {TrafficClass::clipboard, kLimitedItemMax + 1, false},
                                                   {TrafficClass::metadata, kLimitedItemMax + 1, false},
                                                   {TrafficClass::transfer, 1, false},
                                                   {TrafficClass::shares, 0, false},
                                                   {static_cast<TrafficClass>(9), 0, false}})
    EXPECT_EQ(limited_carries(c, size), carried) << class_name(c) << " " << size;
  EXPECT_EQ(class_name(static_cast<TrafficClass>(9)), "unknown");

  // Clipboard falls to the default wording, so the sentence ends "can't carry this much".
  base::Error e = limited_error(refusal_sentence("Device 7QhcD3", TrafficClass::clipboard));
  EXPECT_TRUE(base::is(e, errRelayOnly));
  EXPECT_EQ(e.message(),
            "Only a relay link is available to Device 7QhcD3 right now, and it can't carry this much. Put both "
            "devices on the same network, or wait for a direct link.");
  EXPECT_NE(refusal_sentence("x", TrafficClass::transfer).find("can't carry a file transfer."), std::string::npos);
  EXPECT_NE(refusal_sentence("x", TrafficClass::shares).find("can't carry shared folders."), std::string::npos);
  EXPECT_EQ(ctx_reason(TrafficClass::pairing), "tarnel: pairing over a relay-only (limited) link");
}

TEST(Limited, ShareClaims) {
  // The folder is named by process id and emptied first, so no state from an earlier run with the
  // same id carries over.
  auto dir = fs::temp_directory_path() / ("limited-test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  NodeOptions o;
  o.listen = {"/ip4/127.0.0.1/tcp/0"};
  o.mdns = false;
  auto n = *new_node_with_options(dir, true, o);
  auto p1 = p2p::PeerId::from_public_key(p2p::PrivateKey::generate()->public_key());
  auto p2 = p2p::PeerId::from_public_key(p2p::PrivateKey::generate()->public_key());

  // Claims are held while their objects live.
  auto& sh = n->shares();
  std::vector<ShareClaim> held;
  // Sixteen stream claims for one device succeed while all are held.
  for (int i = 0; i < 16; ++i) {
    held.push_back(sh.claim_stream(p1));
    EXPECT_TRUE(held.back()) << i;
  }
  EXPECT_FALSE(sh.claim_stream(p1)) << "the seventeenth stream";
  ShareClaim other = sh.claim_stream(p2);
  EXPECT_TRUE(other) << "another device counts apart";
  // Dropping one held claim frees a slot, so a new claim for the same device succeeds.
  held.pop_back();
  held.push_back(sh.claim_stream(p1));
  EXPECT_TRUE(held.back());

  EXPECT_FALSE(sh.active_peer());
  // A session may be held by several claims of one device, but another device is refused until
  // every one of them is released.
  ShareClaim s1 = sh.claim_session(p1);
  ShareClaim s2 = sh.claim_session(p1);
  EXPECT_TRUE(s1);
  EXPECT_TRUE(s2) << "the same device may hold several";
  EXPECT_FALSE(sh.claim_session(p2));
  EXPECT_EQ(sh.active_peer(), p1);
  s1.release();
  s1.release();  // a second release does nothing
  EXPECT_FALSE(sh.claim_session(p2)) << "one session of the first device is left";
  // Assigning an empty claim releases the one s2 held, leaving no session, so the second device
  // may now claim.
  s2 = ShareClaim();
  EXPECT_TRUE(sh.claim_session(p2));

  // A device with no connection: every class is allowed and no permission is given.
  auto g = n->links().limited_stream_ctx(base::Context::background(), p1, TrafficClass::transfer, 1 << 30);
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(g->opts.allow_limited);
  EXPECT_FALSE(n->links().refuse_on_limited_link(p1, TrafficClass::shares, 0));
  (void)n->close();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnel
