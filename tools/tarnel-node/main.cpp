// tarnel-node: the node without the window, for trying the program and for tests.
//   tarnel-node --state DIR [--local-only] [--listen MULTIADDR]... [--no-mdns] [--verbose]
//               [--code XXXX-XXXX-XXXX] [--pairing-open] [--confirm-all]
//               [--share NAME=PATH]... [--share-ro NAME=PATH]... [--offer PATH]...
//               [--bootstrap MULTIADDR|none]... [--no-nat] [--progress] [--no-clip-callback]
//               [--autodetect] [--https-ca FILE] [--rendezvous-timeout-ms MS] [--iface-addr MULTIADDR]...
//               [--no-report-loop]
// Prints one JSON line with the peer id and listen addresses, then runs until
// SIGTERM, SIGINT or the end of its standard input.
//
// --code starts sharing with that connecting code (as the application does at
// start-up), which installs the pair, SFTP and WebDAV handlers; --share and --share-ro
// (repeatable) are the shares every paired device sees, read-write or read-only
// (with shares and no code, a new code is made). The ready line then also
// carries "code". --pairing-open opens the pairing
// window. A held internet pairing prints {"event":"pending","peer","confirm"};
// --confirm-all confirms each at once (for tests).
//
// Lines on standard input:
//   pair MULTIADDR/p2p/ID CODE   dial and pair by that device's code; prints
//                                {"event":"pair","ok","name"|"error"}
//   dial-pair LINK CODE          the same through a direct link ("qxt1:…") or an address:
//                                {"event":"dial-pair","ok","peer","name"|"error"}
//   dial-addr LINK               connects to a paired device through a link or address:
//                                {"event":"dial-addr","ok","peer"|"error"}
//   direct-link                  this device's direct link: {"event":"direct-link","link","ok"}
//   connect-code CODE MS         connect by code on the connect job, within MS; answered once
//                                it ends (other commands run meanwhile), its lines in the log:
//                                {"event":"connect-code","ok","peer","name","reason","error"?}
//   paired                       prints {"event":"paired","devices":[{"id","name"}...]}
//   peers                        prints {"event":"peers","peers":[{"id","conns","protected","paired"}...]}
//   disconnect ID | reconnect ID the user's disconnect, and allowing reconnects again
//   pause | resume               pausing sharing, then a round of heartbeats; answered
//                                {"event":"pause"|"resume"}
//   heartbeats                   starts a round of heartbeats: {"event":"heartbeats"}
//   reconnect-all                every device reconnectable, the presence holds lifted and a
//                                reconnect pass started: {"event":"reconnect-all"}
//   peer ID                      what heartbeats told of a device:
//                                {"event":"peer","peer","awaitingConfirm","peerPaused"}
//   advance SECONDS              with --fake-clock: moves the node's clock on: {"event":"advance"}
//   clip-pause on|off            pauses or resumes clipboard sharing: {"event":"clip-pause","paused"}
//   pairing [open|close]         opens or closes the pairing window (or only tells):
//                                {"event":"pairing","open","advertising"}
//   find-code CODE MS            the devices advertising the code on the DHT, searched for
//                                at most MS: {"event":"find-code","peers":[{"id","addrs"}...]}
//   find-peer ID                 the device's addresses from the DHT:
//                                {"event":"find-peer","id","addrs"|"error"}
//   lookup-code CODE             the devices posted under the code at the rendezvous service:
//                                {"event":"lookup-code","peers":[{"id","addrs"}...]}
//   report                       one rendezvous report now: {"event":"report"}
//   relays                       the relay list in effect and whether a served one was
//                                applied: {"event":"relays","raw","applied"}
//   addrs ID                     what the address book holds of a peer: {"event":"addrs","id","addrs"}
//   dial ID MULTIADDR...         dials the device in batches at exactly those addresses (taken as
//                                they are: no selection), within 20 s, and notes the failed ones as
//                                a reconnect does: {"event":"dial","peer","ok","outcome","report"}
//   set-shares rw:NAME=PATH ro:NAME=PATH...
//                                the shares every paired device sees from now on:
//                                {"event":"set-shares","shares":N}
//   state-access                 who may change the state folder and each file in it (an
//                                access list on Windows, the mode elsewhere):
//                                {"event":"state-access","files":[{"name","owned","othersWrite"}...]}
//   fetch PEER OFFER NAME 0|1 DEST  pulls a device's offer (1: a folder) into DEST:
//                                {"event":"fetch","ok","path"|"error"}
//   offer PATH                   offers a file or folder: {"event":"offer","id","name","size","isDir"}
//   sftp-get PEER SHARE_PATH DEST [WINDOW [CHUNK]]
//   sftp-put PEER SRC SHARE_PATH [WINDOW [CHUNK]]
//                                reads a file of a paired device's shares ("/NAME/rel/path") into
//                                DEST, or writes SRC there, with the node's SFTP client: up to
//                                WINDOW requests (default 64) of CHUNK bytes (default the most the
//                                device takes) outstanding, 0 for either the default:
//                                {"event":"sftp-get"|"sftp-put","ok","bytes"|"error"}
//   send-clip ID text FILE       sends a clipboard item to the device: the text read from FILE,
//   send-clip ID image FILE.png  the image's bytes, or the files and folders (a folder as
//   send-clip ID files PATH...   its zip archive), as the application does:
//                                {"event":"send-clip","ok","delivery":0-3,"shadowed"|"error"}
//                                (with --bench-sink also "readSeconds": the time reading the
//                                files took, before the send)
// With --bench-sink the lines of fetch, sftp-get, sftp-put and send-clip also
// give "seconds", the time from the command to its end as the node measured it.
//
// A failed write over WebDAV prints {"event":"share-write-failure","peer","share",
// "rel","method","reason"}.
//
// --offer PATH (repeatable) offers each path at start, printing one "offer" line each
// after the ready line.
// Each change of a paired device's link state prints {"event":"link","peer","state","reason"}
// with the state as the device line writes it ("connected(direct)", "disconnected", …).
//
// Each heartbeat recorded prints {"event":"heartbeat","peer","paused","version",
// "product","caps"} with what the node stored.
//   confirm ID | reject ID       the user's answer to a held pairing: {"event","peer","ok"}
//   limited ID CLASS SIZE        the relay-only policy for traffic of a class
//                                (presence, pairing, clipboard, metadata, transfer,
//                                shares) and size: {"event":"limited","mode","allowed","limited","error"}
//
// Each clipboard item received prints, before the receipt is written,
// {"event":"clipboard","kind","label","cid","unix","from","fromPeer","text":{"len","sha256"},
// "data":{"len","sha256"},"files":[{"name","isDir","id","size","len","sha256"}...]}
// (lengths and SHA-256 digests of the bytes, never the bytes). --progress
// prints every transfer's progress as {"event":"progress","peer","name","dir",
// "sent","total","done","ok"}. Each update notice a paired device sends prints
// {"event":"update-notice","latest","current","notes","url"}.
//
// Test options: --no-clip-callback registers no clipboard callback (items are
// then taken without a receipt); --bootstrap (the DHT's bootstrap peers; "none" for none) and
// --no-nat (no port mapping) keep a node that is not local-only off the
// network outside a test's own namespaces; --fake-clock runs the node on a
// clock that only `advance` moves. --autodetect turns automatic detection (the
// rendezvous service, at TARNEL_RENDEZVOUS_URL) on; --https-ca trusts that
// certificate file instead of the system's store and --rendezvous-timeout-ms
// bounds each request; --iface-addr (repeatable) stands in for the
// machine's interface addresses; --no-report-loop leaves rendezvous reports
// to the `report` command. --clip-stall-ms and --clip-receipt-ms set a clipboard
// send's stall time and its receipt wait. --bench-sink serves
// "/tarnel-bench/sink/1.0.0" (read to the end, then one byte back), and
// `bench-raw ID BYTES` writes that many bytes to a device's sink and waits for
// its byte: {"event":"bench-raw","ok","bytes","seconds"|"error"}, the seconds
// from opening the stream to the byte (bench/, the raw figure on the same
// link).
#include <gnutls/crypto.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/log/corrlog.h"
#include "core/log/filelog.h"
#include "base/encoding.h"
#include "base/statefile.h"
#include "base/version.h"
#include "core/node/node.h"
#include "core/clipboard/service.h"
#include "core/discovery/rendezvous.h"
#include "core/link/heartbeat.h"
#include "core/link/links.h"
#include "core/link/reconnect.h"
#include "core/net/service.h"
#include "core/offers/offers.h"
#include "core/pairing/connect.h"
#include "core/pairing/service.h"
#include "core/shares/service.h"
#include "core/sync/service.h"
#include "core/trust/store.h"
#include "core/pairing/pairingcode.h"
#include "p2p/host/blocking.h"
#include "os/os.h"
#include "p2p/core/errors.h"
#include "tools/common/bench_sink.h"
#include "tools/common/stdin_lines.h"

namespace {

std::atomic<bool> g_stop{false};
std::mutex g_out;
std::shared_ptr<base::FakeClock> g_fake_clock;
// --bench-sink: the lines of the timed commands give their seconds.
bool g_bench = false;

// A command's time from its start; given in its line with --bench-sink.
struct Took {
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); }
  void add_to(nlohmann::ordered_json& out) const {
    if (g_bench) out["seconds"] = seconds();
  }
};

void emit(const nlohmann::ordered_json& j) {
  std::lock_guard lk(g_out);
  std::cout << j.dump() << std::endl;
}

// {"len","sha256"} of some bytes. GnuTLS's SHA-256 uses the processor's SHA
// instructions where it has them (about four times libsodium's portable one),
// and this runs before the receipt of every item received.
nlohmann::ordered_json digest(base::BytesView b) {
  uint8_t d[32];
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, b.data(), b.size(), d) != 0)
    crypto_hash_sha256(d, b.data(), b.size());
  return {{"len", b.size()}, {"sha256", base::hex_encode(base::BytesView(d, sizeof d))}};
}

void clipboard_event(const tarnel::ClipboardItem& item) {
  auto files = nlohmann::ordered_json::array();
  for (const auto& f : item.files) {
    auto d = digest(f.data);
    files.push_back({{"name", f.name}, {"isDir", f.is_dir}, {"id", f.offer_id}, {"size", f.size},
                     {"len", d["len"]}, {"sha256", d["sha256"]}});
  }
  emit({{"event", "clipboard"}, {"kind", item.kind}, {"label", tarnel::clip_label(item)},
        {"cid", item.corr_id}, {"unix", item.unix_time}, {"from", item.from}, {"fromPeer", item.from_peer},
        {"text", digest(base::as_bytes(item.text))}, {"data", digest(item.data)}, {"files", files}});
}

// "pair" and "dial-pair": dial the device of a link or address and pair by its code.
void dial_pair_command(const std::shared_ptr<tarnel::Node>& n, const std::string& event, const std::string& link,
                       const std::string& code) {
  nlohmann::ordered_json out{{"event", event}};
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), std::chrono::seconds(40));
  auto r = n->connecting().dial_and_pair(ctx, link, code);
  cancel();
  out["ok"] = r.ok();
  if (event != "pair") out["peer"] = r ? r->first.to_string() : "";
  if (r) out["name"] = r->second;
  else out["error"] = r.error().message();
  emit(out);
}

// Connect by code on the node's connect job, within MS; answered when it ends.
void connect_code_command(const std::shared_ptr<tarnel::Node>& n, const std::string& code, const std::string& ms) {
  if (code.empty() || ms.empty() || ms.find_first_not_of("0123456789") != std::string::npos)
    return emit({{"event", "error"}, {"error", "usage: connect-code CODE MS"}});
  auto limit = std::chrono::milliseconds(std::stoll(ms));
  std::weak_ptr<tarnel::Node> weak = n;
  bool started = n->connect_job().start([weak, code, limit](const base::Context& job) {
    auto node = weak.lock();
    if (!node) return base::Error(p2p::errHostClosed);
    auto [ctx, cancel] = base::with_timeout(job, limit);
    auto r = node->connecting().connect_by_code(ctx, code, [](const std::string& line) { tarnel::ilog("{}", line); });
    cancel();
    nlohmann::ordered_json out{{"event", "connect-code"}, {"ok", !r.err}, {"peer", r.err ? "" : r.peer.to_string()},
                               {"name", r.name}, {"reason", r.reason}};
    if (r.err) out["error"] = r.err.message();
    emit(out);
    return r.err;
  });
  if (!started) emit({{"event", "connect-code"}, {"ok", false}, {"error", "a connect is already running"}});
}

void offer_command(const std::shared_ptr<tarnel::Node>& n, const std::string& path) {
  auto o = n->offers().offer_file(path);
  if (!o) return emit({{"event", "offer"}, {"ok", false}, {"error", o.error().message()}});
  emit({{"event", "offer"}, {"id", o->id}, {"name", o->name}, {"size", o->size}, {"isDir", o->is_dir}});
}

void fetch_command(const std::shared_ptr<tarnel::Node>& n, std::istringstream& in) {
  std::string peer, id, name, dir, dest;
  in >> peer >> id >> name >> dir >> dest;
  if (dest.empty() || (dir != "0" && dir != "1"))
    return emit({{"event", "error"}, {"error", "usage: fetch PEER OFFER NAME 0|1 DEST"}});
  const Took took;
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), std::chrono::seconds(60));
  auto r = n->offers().fetch_file_logged(ctx, peer, id, name, dir == "1", dest);
  cancel();
  nlohmann::ordered_json out{{"event", "fetch"}, {"ok", r.ok()}};
  if (r) out["path"] = r->string();
  else out["error"] = r.error().message();
  took.add_to(out);
  emit(out);
}

void sftp_command(const std::shared_ptr<tarnel::Node>& n, const std::string& cmd, std::istringstream& in) {
  std::string peer, from, to, window, chunk;
  in >> peer >> from >> to >> window >> chunk;
  auto p = p2p::PeerId::parse(peer);
  auto number = [](const std::string& v) {
    return v.size() < 10 && v.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!p || to.empty() || !number(window) || !number(chunk))
    return emit({{"event", "error"},
                 {"error", "usage: " + cmd + (cmd == "sftp-get" ? " PEER SHARE_PATH DEST" : " PEER SRC SHARE_PATH") +
                               " [WINDOW [CHUNK]]"}});
  tarnel::sftp::TransferOptions o;
  if (!window.empty() && std::stoul(window) > 0) o.window = static_cast<uint32_t>(std::stoul(window));
  if (!chunk.empty()) o.chunk = static_cast<uint32_t>(std::stoul(chunk));
  const Took took;
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), std::chrono::seconds(15));
  auto c = n->shares().open_sftp(ctx, *p);
  cancel();
  auto r = [&]() -> base::Result<uint64_t> {
    if (!c) return c.error();
    if (cmd == "sftp-get") return (*c)->download(from, os::path_of_utf8(to), o);
    return (*c)->upload(os::path_of_utf8(from), to, o);
  }();
  nlohmann::ordered_json out{{"event", cmd}, {"ok", r.ok()}};
  if (r) out["bytes"] = *r;
  else out["error"] = r.error().message();
  took.add_to(out);
  emit(out);
}

// The bytes of a file; the error's text when it can't be read.
base::Result<base::Bytes> file_bytes(const std::string& path) { return base::read_file(path); }

void bench_sink(const base::Context&, p2p::BlockingStream& s) { tools::bench_sink(s); }

void bench_raw_command(const std::shared_ptr<tarnel::Node>& n, const std::string& peer, const std::string& bytes) {
  auto p = p2p::PeerId::parse(peer);
  if (!p || bytes.empty() || bytes.find_first_not_of("0123456789") != std::string::npos)
    return emit({{"event", "error"}, {"error", "usage: bench-raw ID BYTES"}});
  const uint64_t total = std::stoull(bytes);
  const Took took;
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), std::chrono::seconds(15));
  auto s = p2p::open_blocking_stream(n->host(), ctx, *p, {tools::kBenchSink});
  cancel();
  if (!s) return emit({{"event", "bench-raw"}, {"ok", false}, {"error", s.error().message()}});
  if (auto e = tools::bench_write(**s, total)) return emit({{"event", "bench-raw"}, {"ok", false}, {"error", e.message()}});
  emit({{"event", "bench-raw"}, {"ok", true}, {"bytes", total}, {"seconds", took.seconds()}});
}

void send_clip_command(const std::shared_ptr<tarnel::Node>& n, const std::string& line) {
  std::istringstream in(line);
  std::string word, peer, kind;
  in >> word >> peer >> kind;
  std::vector<std::string> paths;
  while (in >> word) paths.push_back(word);
  if (peer.empty() || paths.empty() || (kind != "text" && kind != "image" && kind != "files") ||
      (kind != "files" && paths.size() != 1))
    return emit({{"event", "error"}, {"error", "usage: send-clip ID text FILE | image FILE.png | files PATH..."}});
  auto failed = [](const std::string& why) {
    emit({{"event", "send-clip"}, {"ok", false}, {"delivery", 0}, {"error", why}});
  };
  tarnel::ClipboardItem item;
  item.kind = kind;
  const Took took;
  for (const auto& p : paths) {
    std::error_code ec;
    const bool dir = kind == "files" && tarnel::fs::is_directory(p, ec);
    tarnel::fs::path source = p;
    std::optional<tarnel::fs::path> archive;
    if (dir) {
      auto z = tarnel::zip_to_temp(p);
      if (!z) return failed(z.error().message());
      archive = source = *z;
    }
    auto b = file_bytes(source.string());
    if (archive) tarnel::fs::remove(*archive, ec);
    if (!b) return failed(b.error().message());
    if (kind == "text") item.text = base::to_string(*b);
    else if (kind == "image") item.data = std::move(*b);
    else {
      tarnel::ClipFile f;
      f.name = tarnel::fs::path(p).lexically_normal().filename().string();
      if (f.name.empty()) f.name = tarnel::fs::path(p).lexically_normal().parent_path().filename().string();
      f.is_dir = dir;
      f.data = std::move(*b);
      item.files.push_back(std::move(f));
    }
  }
  const double read = took.seconds();
  auto r = n->clip_send().share_clipboard_to_result_ex(peer, std::move(item));
  nlohmann::ordered_json out{{"event", "send-clip"}, {"ok", !r.err}, {"delivery", static_cast<int>(r.delivery)}};
  if (r.err) out["error"] = r.err.message();
  else out["shadowed"] = r.shadowed;
  if (g_bench) out["readSeconds"] = read;
  took.add_to(out);
  emit(out);
}

nlohmann::ordered_json peers_json(const std::vector<p2p::PeerInfo>& peers) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& pi : peers) {
    std::vector<std::string> addrs;
    for (const auto& a : pi.addrs) addrs.push_back(a.to_string());
    out.push_back({{"id", pi.id.to_string()}, {"addrs", addrs}});
  }
  return out;
}

void find_code_command(const std::shared_ptr<tarnel::Node>& n, const std::string& code, const std::string& ms) {
  if (code.empty() || ms.empty() || ms.find_first_not_of("0123456789") != std::string::npos)
    return emit({{"event", "error"}, {"error", "usage: find-code CODE MS"}});
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), std::chrono::milliseconds(std::stoll(ms)));
  std::vector<p2p::PeerInfo> found;
  if (auto q = n->rendezvous().find_by_code(ctx, code))
    for (auto r = q->pop(ctx); r; r = q->pop(ctx)) found.push_back(std::move(*r));
  cancel();
  emit({{"event", "find-code"}, {"peers", peers_json(found)}});
}

void dial_command(const std::shared_ptr<tarnel::Node>& n, const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word >> word;
  auto p = p2p::PeerId::parse(word);
  tarnel::CandidateSet c;
  while (in >> word) {
    auto a = p2p::Multiaddr::parse(word);
    if (!a) return emit({{"event", "error"}, {"error", "not an address: " + word}});
    c.addrs.push_back(*a);
  }
  if (!p) return emit({{"event", "error"}, {"error", "usage: dial ID MULTIADDR..."}});
  base::Error e = n->links().dial_in_batches(base::Context::background(), *p, std::chrono::seconds(20), nullptr, c);
  if (e) n->links().note_addr_failures(*p, e);
  else n->links().clear_addr_failures(*p);
  emit({{"event", "dial"},
        {"peer", p->to_string()},
        {"ok", !e},
        {"outcome", n->links().dial_outcome(*p, e)},
        {"report", tarnel::format_dial_errors(e)}});
}

void command(const std::shared_ptr<tarnel::Node>& n, const std::string& line) {
  std::istringstream in(line);
  std::string cmd, a, b;
  in >> cmd;
  if (cmd == "fetch") return fetch_command(n, in);
  if (cmd == "sftp-get" || cmd == "sftp-put") return sftp_command(n, cmd, in);
  in >> a >> b;
  if (cmd == "offer") return offer_command(n, a);
  if (cmd == "pair" || cmd == "dial-pair") return dial_pair_command(n, cmd, a, b);
  if (cmd == "connect-code") return connect_code_command(n, a, b);
  if (cmd == "direct-link") {
    auto [link, ok] = n->connecting().direct_link();
    return emit({{"event", cmd}, {"link", link}, {"ok", ok}});
  }
  if (cmd == "dial-addr") {
    auto [ctx, cancel] = base::with_timeout(base::Context::background(), std::chrono::seconds(40));
    auto r = n->connecting().dial_addr(ctx, a);
    cancel();
    nlohmann::ordered_json out{{"event", cmd}, {"ok", r.ok()}};
    if (r) out["peer"] = r->to_string();
    else out["error"] = r.error().message();
    return emit(out);
  }
  if (cmd == "state-access") {
    auto files = nlohmann::ordered_json::array();
    std::vector<std::filesystem::path> paths{n->state_dir()};
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(n->state_dir(), ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      if (it->is_regular_file()) paths.push_back(it->path());
    for (const auto& p : paths) {
      auto o = os::ownership(p);
      nlohmann::ordered_json f{{"name", p == n->state_dir() ? "." : os::utf8_of(p.filename())}};
      if (o) {
        f["owned"] = o->owned;
        f["othersWrite"] = o->others_write;
      } else {
        f["error"] = o.error().message();
      }
      files.push_back(f);
    }
    return emit({{"event", "state-access"}, {"files", files}});
  }
  if (cmd == "paired") {
    auto devices = nlohmann::ordered_json::array();
    for (const auto& d : n->list_paired()) devices.push_back({{"id", d.id.to_string()}, {"name", d.name}});
    return emit({{"event", "paired"}, {"devices", devices}});
  }
  if (cmd == "peers") {
    auto peers = nlohmann::ordered_json::array();
    auto* cm = n->host()->conn_manager();
    for (const auto& p : n->host()->peers())
      peers.push_back({{"id", p.to_string()},
                       {"conns", n->host()->conns_to_peer(p).size()},
                       {"protected", cm && cm->is_protected(p, std::string(tarnel::kPinnedTag))},
                       {"paired", n->trust().is_pinned(p)}});
    return emit({{"event", "peers"}, {"peers", peers}});
  }
  if (cmd == "confirm" || cmd == "reject") {
    auto p = p2p::PeerId::parse(a);
    if (!p) return emit({{"event", "error"}, {"error", "not a peer id: " + a}});
    bool ok = cmd == "confirm" ? n->pairing().confirm_pairing(*p) : n->pairing().reject_pairing(*p);
    return emit({{"event", cmd}, {"peer", a}, {"ok", ok}});
  }
  if (cmd == "limited") {
    auto p = p2p::PeerId::parse(a);
    std::string size_text;
    in >> size_text;
    static const std::map<std::string, tarnel::TrafficClass> classes{
        {"presence", tarnel::TrafficClass::presence}, {"pairing", tarnel::TrafficClass::pairing},
        {"clipboard", tarnel::TrafficClass::clipboard}, {"metadata", tarnel::TrafficClass::metadata},
        {"transfer", tarnel::TrafficClass::transfer},   {"shares", tarnel::TrafficClass::shares}};
    auto c = classes.find(b);
    if (!p || c == classes.end() || size_text.empty())
      return emit({{"event", "error"}, {"error", "usage: limited ID CLASS SIZE"}});
    auto mode = n->links().link_mode_of(*p);
    auto g = n->links().limited_stream_ctx(base::Context::background(), *p, c->second, std::stoll(size_text));
    nlohmann::ordered_json out{{"event", "limited"},
                               {"mode", mode == tarnel::LinkMode::none ? "none"
                                        : mode == tarnel::LinkMode::usable ? "usable" : "limited-only"},
                               {"allowed", g.ok()}};
    out["limited"] = g.ok() && g->opts.allow_limited;
    out["error"] = g.ok() ? nlohmann::ordered_json() : nlohmann::ordered_json(g.error().message());
    return emit(out);
  }
  if (cmd == "pause" || cmd == "resume") {
    if (cmd == "pause") n->state().pause();
    else n->state().resume();
    n->heartbeat().send_heartbeats();
    return emit({{"event", cmd}});
  }
  if (cmd == "reconnect-all") {
    n->reconnect().reconnect_all();
    return emit({{"event", cmd}});
  }
  if (cmd == "heartbeats") {
    n->heartbeat().send_heartbeats();
    return emit({{"event", cmd}});
  }
  if (cmd == "peer") {
    auto p = p2p::PeerId::parse(a);
    if (!p) return emit({{"event", "error"}, {"error", "not a peer id: " + a}});
    return emit({{"event", cmd},
                 {"peer", a},
                 {"awaitingConfirm", n->heartbeat().awaiting_confirm(*p)},
                 {"peerPaused", n->heartbeat().peer_paused(*p)}});
  }
  if (cmd == "advance") {
    if (!g_fake_clock || a.empty() || a.find_first_not_of("0123456789") != std::string::npos)
      return emit({{"event", "error"}, {"error", "usage: advance SECONDS (with --fake-clock)"}});
    g_fake_clock->advance(std::chrono::seconds(std::stoll(a)));
    return emit({{"event", cmd}});
  }
  if (cmd == "clip-pause") {
    if (a != "on" && a != "off") return emit({{"event", "error"}, {"error", "usage: clip-pause on|off"}});
    n->state().set_clipboard_paused(a == "on");
    return emit({{"event", cmd}, {"paused", n->state().clipboard_paused()}});
  }
  if (cmd == "pairing") {
    if (a != "open" && a != "close" && !a.empty())
      return emit({{"event", "error"}, {"error", "usage: pairing [open|close]"}});
    if (a == "open") n->pairing().open_for_pairing();
    else if (a == "close") n->pairing().close_pairing();
    return emit({{"event", cmd}, {"open", n->pairing().pairing_open()}, {"advertising", n->rendezvous().advertising()}});
  }
  if (cmd == "find-code") return find_code_command(n, a, b);
  if (cmd == "find-peer") {
    auto p = p2p::PeerId::parse(a);
    if (!p) return emit({{"event", "error"}, {"error", "not a peer id: " + a}});
    auto r = n->rendezvous().find_peer_on_dht(base::Context::background(), *p);
    nlohmann::ordered_json out{{"event", cmd}, {"id", a}};
    if (r) out["addrs"] = peers_json({*r})[0]["addrs"];
    else out["error"] = r.error().message();
    return emit(out);
  }
  if (cmd == "lookup-code") {
    return emit({{"event", cmd}, {"peers", peers_json(n->rendezvous().lookup_rendezvous(base::Context::background(), a))}});
  }
  if (cmd == "relays")
    return emit({{"event", cmd}, {"raw", n->net().relays().raw()}, {"applied", n->net().relays().applied()}});
  if (cmd == "addrs") {
    auto p = p2p::PeerId::parse(a);
    if (!p) return emit({{"event", "error"}, {"error", "not a peer id: " + a}});
    return emit({{"event", cmd}, {"id", a}, {"addrs", peers_json({{*p, n->host()->peerstore().addrs(*p)}})[0]["addrs"]}});
  }
  if (cmd == "report") {
    n->rendezvous().report_rendezvous_once(base::Context::background());
    return emit({{"event", cmd}});
  }
  if (cmd == "dial") return dial_command(n, line);
  if (cmd == "send-clip") return send_clip_command(n, line);
  if (cmd == "bench-raw") return bench_raw_command(n, a, b);
  if (cmd == "set-shares") {
    std::vector<tarnel::SharedFolder> list;
    std::istringstream words(line);
    std::string w;
    words >> w;
    while (words >> w) {
      auto eq = w.find('=');
      bool rw = w.starts_with("rw:"), ro = w.starts_with("ro:");
      if ((!rw && !ro) || eq == std::string::npos)
        return emit({{"event", "error"}, {"error", "usage: set-shares rw:NAME=PATH ro:NAME=PATH..."}});
      tarnel::SharedFolder f;
      f.name = w.substr(3, eq - 3);
      f.path = w.substr(eq + 1);
      f.read_write = rw;
      list.push_back(std::move(f));
    }
    n->shares().set_shares(std::move(list));
    return emit({{"event", cmd}, {"shares", n->shares().shares().size()}});
  }
  if (cmd == "disconnect" || cmd == "reconnect") {
    auto p = p2p::PeerId::parse(a);
    if (!p) return emit({{"event", "error"}, {"error", "not a peer id: " + a}});
    if (cmd == "disconnect") (void)n->disconnect(*p);
    else n->state().allow_reconnect(*p);
    return emit({{"event", cmd}, {"peer", a}});
  }
  if (!cmd.empty()) emit({{"event", "error"}, {"error", "unknown command " + cmd}});
}

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "tarnel-node: " << why << "\n"
            << "usage: tarnel-node --state DIR [--local-only] [--listen MULTIADDR]... [--no-mdns] [--verbose]\n"
               "                   [--code XXXX-XXXX-XXXX] [--pairing-open] [--confirm-all]\n"
               "                   [--share NAME=PATH]... [--share-ro NAME=PATH]... [--offer PATH]... [--progress]\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string state;
  bool local_only = false, verbose = false, listen_given = false, test_opts = false, pairing_open = false, confirm_all = false,
       autodetect = false;
  bool progress = false, clip_callback = true, bench = false;
  std::vector<p2p::Multiaddr> iface_addrs;
  std::optional<std::string> code;
  std::vector<tarnel::SharedFolder> shares;
  std::vector<std::string> offers;
  tarnel::NodeOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + a);
      return argv[++i];
    };
    if (a == "--state") state = next();
    else if (a == "--local-only") local_only = true;
    else if (a == "--verbose") verbose = true;
    else if (a == "--code") {
      code = next();
      if (!tarnel::is_connecting_code(*code))
        usage("--code wants a connecting code: twelve characters of " + std::string(tarnel::kCodeAlphabet) +
              ", as XXXX-XXXX-XXXX");
    }
    else if (a == "--share" || a == "--share-ro") {
      std::string v = next();
      auto eq = v.find('=');
      if (eq == std::string::npos) usage(a + " wants NAME=PATH");
      tarnel::SharedFolder f;
      f.name = v.substr(0, eq);
      f.path = v.substr(eq + 1);
      f.read_write = a == "--share";
      shares.push_back(std::move(f));
    }
    else if (a == "--offer") offers.push_back(next());
    else if (a == "--pairing-open") pairing_open = true;
    else if (a == "--confirm-all") confirm_all = true;
    else if (a == "--progress") progress = true;
    else if (a == "--no-clip-callback") clip_callback = false;
    else if (a == "--bench-sink") bench = g_bench = true;
    else if (a == "--pair-read-timeout-ms") {  // for tests: the responder's wait per message
      opts.pair_read_timeout = std::chrono::milliseconds(std::stoi(next()));
      test_opts = true;
    }
    else if (a == "--bootstrap") {
      std::string v = next();
      if (!opts.bootstrap_peers) opts.bootstrap_peers.emplace();
      if (v != "none") opts.bootstrap_peers->push_back(v);
      test_opts = true;
    } else if (a == "--no-nat") {
      opts.nat_mapping = false;
      test_opts = true;
    } else if (a == "--fake-clock") {
      g_fake_clock = std::make_shared<base::FakeClock>(std::chrono::system_clock::now());
      opts.clock = g_fake_clock;
      test_opts = true;
    } else if (a == "--autodetect") {
      autodetect = true;
    } else if (a == "--https-ca") {
      opts.https_ca = next();
      test_opts = true;
    } else if (a == "--rendezvous-timeout-ms") {
      opts.rendezvous_timeout = std::chrono::milliseconds(std::stoi(next()));
      test_opts = true;
    } else if (a == "--clip-stall-ms") {
      opts.clip_stall = std::chrono::milliseconds(std::stoll(next()));
      test_opts = true;
    } else if (a == "--clip-receipt-ms") {
      opts.clip_receipt_wait = std::chrono::milliseconds(std::stoll(next()));
      test_opts = true;
    } else if (a == "--no-report-loop") {
      opts.report_loop = false;
      test_opts = true;
    } else if (a == "--iface-addr") {
      auto m = p2p::Multiaddr::parse(next());
      if (!m) usage("--iface-addr wants a multiaddress");
      iface_addrs.push_back(*m);
      test_opts = true;
    } else if (a == "--no-mdns") {
      opts.mdns = false;
      test_opts = true;
    } else if (a == "--listen") {
      if (!listen_given) opts.listen.clear();
      listen_given = test_opts = true;
      opts.listen.push_back(next());
    } else usage("unknown argument " + a);
  }
  if (state.empty()) usage("--state is required");

  // The log file as the application writes it; --verbose copies lines to stderr.
  auto [logFn, closeLog] = tarnel::open_log_file(tarnel::fs::path(state) / "tarnel-win.log");
  tarnel::LogFn sink = logFn;
  if (verbose)
    sink = [file = logFn](std::string_view m) {
      file(m);
      // One write per line: lines from different threads never run together.
      std::string line(m);
      line += '\n';
      std::cerr << line << std::flush;
    };
  tarnel::enable_info_logging(sink);
  if (const char* d = std::getenv("TARNEL_DEBUG"); d && std::string(d) == "1") tarnel::enable_debug_logging(sink);

  auto node = test_opts ? tarnel::new_node_with_options(state, local_only, opts) : tarnel::new_node(state, local_only);
  if (!node) {
    std::cerr << "tarnel-node: " << node.error().message() << std::endl;
    closeLog();
    return 1;
  }
  auto n = *node;
  n->state().set_version(std::string(base::kVersion));
  n->state().set_product("tarnel");
  tarnel::ilog("{}", n->startup_summary());
  n->set_support_identity(std::string(base::kVersion), "");
  n->log_session_header("startup");
  std::weak_ptr<tarnel::Node> weak = n;
  n->pairing().set_on_pending_pair([weak, confirm_all](const p2p::PeerId& p) {
    auto node = weak.lock();
    if (!node) return;
    for (const auto& pc : node->pairing().pending_confirmations())
      if (pc.id == p) emit({{"event", "pending"}, {"peer", p.to_string()}, {"confirm", pc.confirm}});
    if (confirm_all) node->pairing().confirm_pairing(p);
  });
  n->links().set_on_device_state([](const p2p::PeerId& p, const tarnel::DeviceTransition& t) {
    emit({{"event", "link"}, {"peer", p.to_string()}, {"state", t.new_state}, {"reason", t.reason}});
  });
  n->heartbeat().set_on_heartbeat([weak](const p2p::PeerId& p) {
    auto node = weak.lock();
    if (!node) return;
    auto beat = node->heartbeat().beat_of(p);
    emit({{"event", "heartbeat"},
          {"peer", p.to_string()},
          {"paused", beat.paused},
          {"version", node->trust().peer_version(p)},
          {"product", node->trust().peer_product(p)},
          {"caps", node->trust().peer_caps(p)}});
  });
  if (clip_callback) n->clipboard().set_on_clipboard([](tarnel::ClipboardItem item) { clipboard_event(item); });
  n->sync().set_on_update_notice([](const tarnel::UpdateNotice& u) {
    emit({{"event", "update-notice"}, {"latest", u.latest}, {"current", u.current}, {"notes", u.notes},
          {"url", u.url}});
  });
  if (progress)
    n->transfers().set_on_transfer_progress([](const tarnel::TransferProgress& p) {
      emit({{"event", "progress"}, {"peer", p.peer.to_string()}, {"name", p.name}, {"dir", p.dir},
            {"sent", p.sent}, {"total", p.total}, {"done", p.done}, {"ok", p.ok}});
    });
  n->shares().set_on_share_write_failure([](const tarnel::ShareWriteFailure& f) {
    emit({{"event", "share-write-failure"},
          {"peer", f.peer.to_string()},
          {"share", f.share},
          {"rel", f.rel},
          {"method", f.method},
          {"reason", f.reason}});
  });
  if (code || !shares.empty()) {
    auto c = n->start_sharing_with_code(shares, code.value_or(""));
    if (!c) {
      std::cerr << "tarnel-node: " << c.error().message() << std::endl;
      (void)n->close();
      closeLog();
      return 1;
    }
    code = *c;
  }
  if (!iface_addrs.empty())
    n->net().set_interface_addr_source([iface_addrs]() -> base::Result<std::vector<p2p::Multiaddr>> { return iface_addrs; });
  if (autodetect) n->rendezvous().set_auto_detect(true);
  if (pairing_open) n->pairing().open_for_pairing();

  nlohmann::ordered_json out;
  out["peerId"] = n->peer_id().to_string();
  std::vector<std::string> addrs;
  for (const auto& a : n->host()->addrs()) addrs.push_back(a.to_string() + "/p2p/" + n->peer_id().to_string());
  out["addrs"] = addrs;
  if (code) out["code"] = *code;
  emit(out);
  for (const auto& p : offers) offer_command(n, p);

  std::optional<p2p::BlockingHandlers> sinks;
  if (bench) {
    sinks.emplace(n->host());
    sinks->set(tools::kBenchSink, bench_sink);
  }
  (void)os::install_signal_handler([](int) { g_stop = true; });
  tools::StdinLines input;
  while (!g_stop && !input.ended()) {
    if (auto line = input.next(std::chrono::milliseconds(200))) command(n, *line);
  }
  if (sinks) sinks->close();
  auto err = n->close();
  closeLog();
  return err ? 1 : 0;
}
