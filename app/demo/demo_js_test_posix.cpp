// The made-up peer ids and direct link checked against js-libp2p's own
// key-from-seed and peer-id code and Node's base64url and JSON, where Node.js
// and the js peers are installed (TARNEL_TEST_NODE, TARNEL_TEST_INTEROP);
// skipped elsewhere.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "app/model/test_js_peer.h"
#include "base/jsonx.h"
#include "core/demo/demo.h"
#include "os/os.h"

namespace tarnel::app {
namespace {

namespace fs = std::filesystem;

// Runs a module script from stdin in the js peers' folder, so their packages
// resolve; its standard output.
std::string run_node(const std::string& node, const std::string& interop, const std::string& script) {
  // Each run gets its own temporary folder; when none can be made, the result is empty, which then
  // fails the test's JSON check.
  auto dir = os::make_temp_dir("demo-js-");
  if (!dir) return "";
  const fs::path file = *dir / "script.mjs";
  // The script is passed through a file and shell redirection, so popen is only ever read from.
  std::ofstream(file) << script;
  const std::string cmd =
      "cd '" + interop + "/js' && '" + node + "' --input-type=module < '" + file.string() + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    // Reads Node's output in 4 KiB chunks until end of stream; if popen fails, the output stays
    // empty.
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  std::error_code ec;
  // Removal errors go into ec and are ignored, so cleanup never throws.
  fs::remove_all(*dir, ec);
  return out;
}

TEST(DemoJs, PeerIdsAndTheDirectLinkAsJsLibp2pReadsThem) {
  const std::string node = test::env_or_empty("TARNEL_TEST_NODE"), interop = test::env_or_empty("TARNEL_TEST_INTEROP");
  if (node.empty() || interop.empty()) GTEST_SKIP() << "needs TARNEL_TEST_NODE and TARNEL_TEST_INTEROP";
  // The script seeds each Ed25519 key with SHA-256 of the label followed by the key, and the
  // resulting ids must equal those computed here.
  const base::json input = {{"label", kDemoPeerIdLabel},
                            {"keys", {kDemoKeyA, kDemoKeyB, kDemoKeyLink}},
                            {"link", demo_direct_link()}};
  const std::string script = "const input = " + base::dump_json(input) + ";\n" + R"JS(
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'
import { createHash } from 'node:crypto'
const ids = []
for (const k of input.keys) {
  const seed = createHash('sha256').update(input.label + k).digest()
  ids.push(peerIdFromPrivateKey(await generateKeyPairFromSeed('Ed25519', seed)).toString())
}
const prefix = input.link.slice(0, 5)
const record = JSON.parse(Buffer.from(input.link.slice(5), 'base64url').toString('utf8'))
process.stdout.write(JSON.stringify({ ids, prefix, record, keys: Object.keys(record) }))
)JS";
  auto got = base::parse_json(run_node(node, interop, script));
  ASSERT_TRUE(got) << "node gave no JSON";
  const std::string link_id = demo_peer_id(kDemoKeyLink);
  EXPECT_EQ((*got)["ids"], (base::json{demo_peer_a(), demo_peer_b(), link_id}));
  // The link is the five-character prefix followed by the base64url text of a JSON record.
  EXPECT_EQ((*got)["prefix"], "qxt1:");
  // Key order is checked as well: Object.keys keeps the parsed record's order, so the link must
  // list id, name and addrs in that order.
  EXPECT_EQ((*got)["keys"], (base::json{"id", "name", "addrs"}));
  EXPECT_EQ((*got)["record"],
            (base::json{{"id", link_id},
                        {"name", "Demo Mac"},
                        {"addrs",
                         {"/ip4/203.0.113.42/udp/49152/quic-v1/p2p/" + link_id,
                          "/ip4/203.0.113.42/tcp/49152/p2p/" + link_id}}}));
}

}  // namespace
}  // namespace tarnel::app
