// Direct links: what the encoder writes and what a pasted text parses to.
#include "core/pairing/directlink.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "p2p/crypto/keys.h"

namespace tarnel {
namespace {

std::string new_id() { return p2p::PeerId::from_public_key(p2p::PrivateKey::generate()->public_key()).to_string(); }
std::string link_of(std::string_view json) {
  return std::string(kDirectLinkPrefix) + base::base64_url_encode(base::as_bytes(json));
}

TEST(DirectLink, EncoderWritesTheKeysInOrderAndLeavesOutAnEmptyName) {
  struct Case {
    DirectPayload p;
    std::string json;
  } cases[] = {
      {{"12D3KooWA", "Studio PC", {"/ip4/203.0.113.5/udp/4001/quic-v1/p2p/12D3KooWA"}},
       R"({"id":"12D3KooWA","name":"Studio PC","addrs":["/ip4/203.0.113.5/udp/4001/quic-v1/p2p/12D3KooWA"]})"},
      {{"12D3KooWA", "", {"/ip4/203.0.113.5/tcp/4001/p2p/12D3KooWA"}},
       R"({"id":"12D3KooWA","addrs":["/ip4/203.0.113.5/tcp/4001/p2p/12D3KooWA"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(direct_payload_json(c.p), c.json);
    std::string link = encode_direct_link(c.p);
    ASSERT_TRUE(link.starts_with("qxt1:"));
    EXPECT_EQ(link.find_first_of("+/="), std::string::npos) << "URL-safe and unpadded: " << link;
    EXPECT_EQ(base::to_string(*base::base64_url_decode(link.substr(5))), c.json);
  }
}

TEST(DirectLink, ParsesLinksAndAddresses) {
  const std::string dev = new_id(), other = new_id(), relay = new_id();
  const std::string quic = "/ip4/203.0.113.5/udp/4001/quic-v1", tcp = "/ip4/203.0.113.5/tcp/4001";
  const std::string circuit = "/ip4/198.51.100.9/tcp/4001/p2p/" + relay + "/p2p-circuit";
  auto good = [&](const std::vector<std::string>& addrs, const std::string& name = "Mac") {
    std::string list;
    for (const auto& a : addrs) list += (list.empty() ? "\"" : ",\"") + a + "\"";
    return link_of(R"({"id":"ignored","name":")" + name + R"(","addrs":[)" + list + "]}");
  };
  struct Case {
    std::string what, text;
    std::string err;                 // the sentence, or "" when it parses
    std::string peer;                // expected device
    std::vector<std::string> addrs;  // expected transport addresses
    std::string name;
  } cases[] = {
      {"a link with surrounding blanks", "  \t" + good({quic + "/p2p/" + dev, tcp + "/p2p/" + dev}) + "\n ", "", dev,
       {quic, tcp}, "Mac"},
      {"the device is the last /p2p/; a circuit keeps its relay", good({circuit + "/p2p/" + dev}), "", dev,
       {circuit}, "Mac"},
      {"addresses that don't parse are skipped", good({"/ip4/nonsense", tcp + "/p2p/" + dev}), "", dev, {tcp}, "Mac"},
      {"the first device's addresses only", good({tcp + "/p2p/" + dev, quic + "/p2p/" + other}), "", dev, {tcp},
       "Mac"},
      {"no name", link_of(R"({"addrs":[")" + tcp + "/p2p/" + dev + R"("]})"), "", dev, {tcp}, ""},
      {"a multiaddress", tcp + "/p2p/" + dev, "", dev, {tcp}, ""},
      {"a bare /p2p/ id", "/p2p/" + dev, "", dev, {}, ""},
      {"a circuit multiaddress", circuit + "/p2p/" + dev, "", dev, {circuit}, ""},
      {"empty", " \n", std::string(kLinkEmpty), "", {}, ""},
      {"all addresses fail to parse", good({"/ip4/nonsense", "hello"}), std::string(kLinkNoUsableAddr), "", {}, ""},
      {"no addresses", link_of(R"({"id":"x","addrs":[]})"), std::string(kLinkNoUsableAddr), "", {}, ""},
      {"an address without /p2p/", good({tcp + "/p2p/" + dev, quic}), std::string(kLinkNoUsableAddr), "", {}, ""},
      {"a circuit without the device", good({circuit}), std::string(kLinkNoUsableAddr), "", {}, ""},
      {"JSON that is not valid", link_of(R"({"addrs":[)"), std::string(kLinkMalformed), "", {}, ""},
      {"JSON that is not an object", link_of(R"(["a"])"), std::string(kLinkMalformed), "", {}, ""},
      {"addrs of the wrong type", link_of(R"({"addrs":"x"})"), std::string(kLinkMalformed), "", {}, ""},
      {"not base64", "qxt1:***", std::string(kLinkMalformed), "", {}, ""},
      {"padded base64", good({tcp + "/p2p/" + dev}) + "==", std::string(kLinkMalformed), "", {}, ""},
      {"the prefix in capitals is read as a multiaddress", "QXT1:" + good({tcp + "/p2p/" + dev}).substr(5),
       std::string(kLinkNotAddress), "", {}, ""},
      {"neither link nor address", "hello there", std::string(kLinkNotAddress), "", {}, ""},
      {"a QUIC address on the LAN without the device id", "/ip4/192.168.1.5/udp/4001/quic-v1",
       std::string(kLinkNoDeviceId), "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_direct_link(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->peer.to_string(), c.peer);
    std::vector<std::string> got;
    for (const auto& a : r->addrs) got.push_back(a.to_string());
    EXPECT_EQ(got, c.addrs);
    EXPECT_EQ(r->name, c.name);
  }
}

}  // namespace
}  // namespace tarnel
