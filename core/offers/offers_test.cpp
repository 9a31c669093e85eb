// File offers between fake hosts: the id on the wire, the final-name rule,
// fetching whole and resumed, what a part file becomes against servers that
// cut, overrun or shrink, folders as archives (checked with Info-ZIP and
// Python's zipfile), the gates with their lines, and offer lifetimes on an
// injected clock.
#include "core/offers/offers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "base/gotext.h"
#include "base/jsonx.h"
#include "base/statefile.h"
#include "core/env/test_env.h"
#include "core/log/corrlog.h"
#include "core/wire/frame.h"
#include "p2p/core/errors.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tarnel {
namespace {

using namespace std::chrono_literals;

void put(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}
std::string get(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}
// Every path under dir, relative, "/" separated, folders with a final "/".
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), dir).generic_u8string();  // UTF-8, "/" separated
    out.insert(std::string(rel.begin(), rel.end()) + (it->is_directory() ? "/" : ""));
  }
  return out;
}
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }


// One side: a peer with the offer service serving the fetch protocol.
struct Side {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  TestPeer pc;
  TransferEvents events;
  OfferService svc{pc.env, pc.links, events};
  std::mutex mu;
  std::vector<TransferProgress> progress;

  explicit Side(const std::string& name) : pc(name, clock) {
    register_handler(pc.env, std::string(kFileFetchProtocol), OfferService::admission(),
                     [this](const base::Context& ctx, Stream& s) { svc.handle_file_fetch(ctx, s); });
    events.set_on_transfer_progress([this](const TransferProgress& p) {
      std::lock_guard lk(mu);
      progress.push_back(p);
    });
  }
  ~Side() { pc.host->close(); }
  fs::path dir() const { return pc.dir; }
  std::vector<TransferProgress> taken() {
    std::lock_guard lk(mu);
    return std::exchange(progress, {});
  }
};

struct Pair {
  Side pc{"pc"}, mac{"mac"};
  explicit Pair(bool limited = false, bool paired = true) {
    FakeHost::link(*pc.pc.host, *mac.pc.host, limited);
    if (paired) {
      pc.pc.trust.pin(mac.pc.id, "Mac");
      mac.pc.trust.pin(pc.pc.id, "PC");
    }
  }
  // The mac pulls one of the pc's offers.
  base::Result<fs::path> pull(const OfferInfo& o, const fs::path& dest, std::string name = {}) {
    return mac.svc.fetch_file_logged(base::Context::background(), pc.pc.id.to_string(), o.id,
                                     name.empty() ? o.name : name, o.is_dir, dest);
  }
  // A raw request: the id and offset, then T and the rest, or the error.
  struct Raw {
    base::Error err;
    int64_t total = -1;
    std::string body;
  };
  Raw raw(const std::string& id, int64_t offset) {
    Raw r;
    p2p::NewStreamOptions opts;
    opts.allow_limited = true;
    auto s = mac.pc.host->open_stream(base::Context::background(), pc.pc.id, {std::string(kFileFetchProtocol)}, opts);
    auto fail = [](base::Error e) {
      Raw f;
      f.err = std::move(e);
      return f;
    };
    if (!s) return fail(s.error());
    if (auto e = write_short_string(**s, id)) return fail(e);
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(offset) >> (56 - 8 * i));
    (void)(*s)->write(base::BytesView(b, 8));
    size_t got = 0;
    while (got < 8) {
      auto n = (*s)->read(base::MutBytesView(b + got, 8 - got));
      if (!n) return fail(n.error());
      got += *n;
    }
    r.total = 0;
    for (int i = 0; i < 8; ++i) r.total = (r.total << 8) | b[i];
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = (*s)->read(base::MutBytesView(buf.data(), buf.size()));
      if (!n) {
        if (!base::is(n.error(), p2p::errEOF)) r.err = n.error();
        break;
      }
      r.body.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    return r;
  }
};

TEST(FetchWire, IdLengthLimitOnBothSides) {
  for (size_t len : {size_t(0), size_t(32), kMaxOfferIdLen, kMaxOfferIdLen + 1}) {
    auto ends = mem_stream_pair();
    Stream* a = ends.first.get();
    Stream* b = ends.second.get();
    const std::string id(len, 'x');
    const bool fits = len <= kMaxOfferIdLen;
    auto w = write_short_string(*a, id);
    EXPECT_EQ(w.ok(), fits) << len;
    if (!fits) {
      EXPECT_TRUE(base::is(w, errIdTooLong));
      // Nothing went out: the reader sees only what comes next.
      std::thread t([&] { (void)a->close_write(); });
      uint8_t x;
      EXPECT_TRUE(base::is(b->read(base::MutBytesView(&x, 1)).error(), p2p::errEOF));
      t.join();
      // The reading side refuses such a length before reading the id.
      auto [c, d] = mem_stream_pair();
      const uint8_t hdr[4] = {0x00, 0x01, 0x00, 0x01};
      ASSERT_FALSE(c->write(base::BytesView(hdr, 4)));
      auto r = read_short_string(*d);
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::is(r.error(), errIdTooLong));
      EXPECT_EQ(r.error().message(), "id too long");
      continue;
    }
    std::string got;
    std::thread t([&] {
      auto r = read_short_string(*b);
      if (r) got = *r;
    });
    t.join();
    EXPECT_EQ(got, id) << len;
  }
}

TEST(FetchName, FinalNameRule) {
  struct Case {
    std::string name;
    bool windows;
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"report.pdf", false, "report.pdf"},
      {"a/b/report.pdf", false, "report.pdf"},
      {"folder/", false, "folder"},
      {"", false, ""},
      {".", false, ""},
      {"..", false, ""},
      {"a/..", false, ""},
      {"///", false, ""},
      {"a:b", false, "a:b"},         // only Windows keeps streams in names
      {"x\\y.txt", false, "x\\y.txt"},
      {"x\\y.txt", true, "y.txt"},
      {"C:\\Users\\me\\notes.txt", true, "notes.txt"},
      {"C:", true, ""},
      {"\\\\", true, ""},
      {"a:b", true, ""},
      {"CON", true, ""},
      {"con.txt", true, ""},
      {"Lpt9.log", true, ""},
      {"COM0", true, "COM0"},
      {"COM10", true, "COM10"},
      {"CONSOLE.txt", true, "CONSOLE.txt"},
      {"trailing.", true, ""},
      {"trailing ", true, ""},
      {"what?.txt", true, ""},
      {"a<b", true, ""},
      {std::string("bell\x07"), true, ""},
      {"Grüße.txt", true, "Grüße.txt"},
  };
  for (const auto& c : cases) {
    auto r = fetch_final_name(c.name, c.windows);
    if (c.want.empty()) {
      EXPECT_FALSE(r) << base::go_quote(c.name) << " windows=" << c.windows << " gave " << (r ? *r : "");
    } else {
      ASSERT_TRUE(r) << base::go_quote(c.name) << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << base::go_quote(c.name);
    }
  }
}

TEST(FetchName, OfferIdsInPartFileNames) {
  struct Case {
    std::string id;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"0123456789abcdef0123456789abcdef", true},  // as this program makes them
      {"Fa9Zq0", true},
      {"3F2504E0-4F89-11D3-9A0C-0305E82C3301", true},
      {"", true},
      {"Grüße-01234567", true},
      {"0123456789abcdef/../../../x", true},  // only the first 16 go into names
      {"../../../escaped", false},
      {"a/b", false},
      {"a\\b", false},
      {"data:stream", false},
      {"C:x", false},
      {"a<b", false},
      {"a>b", false},
      {"a\"b", false},
      {"a|b", false},
      {"what?", false},
      {"a*", false},
      {std::string("nul\0byte", 8), false},
      {"tab\there", false},
      {"del\x7f", false},
      {"..", false},
      {"trailing.", false},
      {"trailing ", false},
      {"CON", false},
      {"lpt1.x", false},
      {"0123456789abcd\xc3\xa9", true},  // "é" ends at byte 16
      {"0123456789abcde\xc3\xa9", false},  // cut inside "é"
      {"\xff\xfe", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(offer_id_name_problem(c.id).empty(), c.ok) << base::go_quote(c.id) << ": " << offer_id_name_problem(c.id);
}

TEST(FetchFile, HostileOfferIdsAreNotAsked) {
  // The server holds offers under the hostile ids (as a Mac would), so that a
  // fetch that asked would be served and write its part file.
  Pair p;
  put(p.pc.dir() / "src" / "a.txt", "payload");
  const std::vector<std::string> hostile = {"/../../escaped..", "..\\..\\escaped", "x:stream", "bad|name", "ctl\x01"};
  base::json saved = base::json::array();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(p.pc.clock->now().time_since_epoch()).count();
  for (const auto& id : hostile)
    saved.push_back({{"id", id}, {"path", (p.pc.dir() / "src" / "a.txt").string()}, {"name", "a.txt"}, {"size", 7},
                     {"isDir", false}, {"at", now}});
  put(p.pc.dir() / "offers.json", saved.dump());
  p.pc.svc.load_offers();
  ASSERT_EQ(p.pc.svc.offers().size(), hostile.size());

  const fs::path scratch = p.mac.dir() / "scratch";
  const fs::path dest = scratch / "in" / "deeper";
  // "a.txt." as a folder lets "a.txt./../../x" climb out on any system.
  fs::create_directories(dest / "a.txt.");
  // Windows drops the folder name's final dot: what is there now is what
  // must stay.
  const std::set<std::string> before = tree(scratch);
  LogLines lines(LogLines::kInfo);
  for (const auto& id : hostile) {
    for (bool dir : {false, true}) {
      auto got = p.pull(OfferInfo{id, "a.txt", 7, dir}, dest);
      EXPECT_FALSE(got) << base::go_quote(id) << " fetched into " << (got ? got->string() : "");
      if (!got) {
        EXPECT_EQ(got.error().message().rfind("the offer id can't be used in a file name (", 0), 0u)
            << got.error().message();
      }
      EXPECT_EQ(tree(scratch), before) << base::go_quote(id);
    }
  }
  EXPECT_EQ(lines.count("xfer: send"), 0u) << "never asked: " << lines.all();
  EXPECT_EQ(lines.count("→ FAILED after"), 2 * hostile.size()) << lines.all();
}

#ifndef _WIN32
// Bytes offered while their file is being written: here the file is a FIFO
// that no one reads yet, so the write stays under way while the Mac fetches,
// whole and resumed, and gets the bytes themselves, never the file's part
// written so far. Then the write ends with every byte in the file, and a
// write that fails drops its offer with a line.
TEST(FetchFile, BytesOfferedWhileTheirFileIsWritten) {
  Pair p;
  const std::string data = pattern(2 * kFetchChunk + 99);
  const fs::path file = p.pc.dir() / "src" / "held.bin";
  fs::create_directories(file.parent_path());
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  std::string written;
  // Reads the FIFO to its end, so the writer gets through even when a check
  // below fails.
  struct Drain {
    const fs::path& file;
    std::string& into;
    bool done = false;
    void run() {
      if (done) return;
      done = true;
      std::ifstream in(file, std::ios::binary);
      into.assign(std::istreambuf_iterator<char>(in), {});
    }
    ~Drain() { run(); }
  } drain{file, written};
  auto o = p.pc.svc.offer_writing(file, std::make_shared<const base::Bytes>(data.begin(), data.end()));
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->name, "held.bin");
  EXPECT_EQ(o->size, static_cast<int64_t>(data.size()));
  const fs::path dest = p.mac.dir() / "in";
  LogLines lines(LogLines::kInfo);
  auto got = p.pull(*o, dest);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(get(*got), data);
  fs::remove(*got);
  put(dest / ("held.bin." + o->id.substr(0, 16) + ".part"), data.substr(0, 1000));
  got = p.pull(*o, dest);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(get(*got), data);
  EXPECT_EQ(lines.count(fmt::format("size={} offset=1000 dir=false → START", data.size())), 1u) << lines.all();
  EXPECT_EQ(lines.count(fmt::format("sent={} → WRITTEN", data.size())), 2u) << lines.all();

  // "offers.json" lists the offer only once its file is whole.
  auto saved = [&] { return base::to_string(*base::read_file(p.pc.dir() / "offers.json")); };
  EXPECT_EQ(saved().find(o->id), std::string::npos);
  drain.run();
  p.pc.svc.wait_writes();
  EXPECT_EQ(written, data);
  EXPECT_EQ(p.pc.svc.offers().size(), 1u);
  EXPECT_NE(saved().find(o->id), std::string::npos);

  auto gone = p.pc.svc.offer_writing(p.pc.dir() / "no such folder" / "x.bin",
                                     std::make_shared<const base::Bytes>(10, uint8_t{7}));
  ASSERT_TRUE(gone) << gone.error().message();
  p.pc.svc.wait_writes();
  ASSERT_EQ(p.pc.svc.offers().size(), 1u);
  EXPECT_EQ(p.pc.svc.offers()[0].id, o->id);
  EXPECT_EQ(lines.count(fmt::format("xfer: offer id={} → DROPPED writing the offered file failed: ", xfer_key(gone->id))), 1u)
      << lines.all();
  EXPECT_FALSE(p.pull(*gone, dest));
}
#endif

#ifndef _WIN32
// Written bytes are let go before "offers.json" is saved: a save that waits
// (here on a FIFO in place of its temporary file) holds no item's bytes.
TEST(FetchFile, HeldBytesGoBeforeTheSave) {
  Pair p;
  const fs::path file = p.pc.dir() / "src" / "held.bin";
  fs::create_directories(file.parent_path());
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  auto bytes = std::make_shared<const base::Bytes>(1000, uint8_t{7});
  const std::weak_ptr<const base::Bytes> watch = bytes;
  ASSERT_TRUE(p.pc.svc.offer_writing(file, std::move(bytes)));
  const fs::path tmp = p.pc.dir() / "offers.json.tmp";
  ASSERT_EQ(mkfifo(tmp.c_str(), 0600), 0);
  EXPECT_EQ(get(file).size(), 1000u);  // the write goes through, then the save waits on tmp
  for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watch.expired());
  get(tmp);
  p.pc.svc.wait_writes();
}
#endif

TEST(FetchFile, WholeResumedAndCompletePartFiles) {
  // Names that a pattern would misread ("*" is no name character on Windows).
#ifdef _WIN32
  const std::string name = "r[x].bin", look_alike = "rx.bin.0123456789abcdef.part";
#else
  const std::string name = "r*[x].bin", look_alike = "rX[x].bin.0123456789abcdef.part";
#endif
  Pair p;
  const std::string data = pattern(3 * kFetchChunk + 1234);
  const fs::path src = p.pc.dir() / "src" / name;
  put(src, data);
  auto o = p.pc.svc.offer_file(src);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->id.size(), 32u);
  EXPECT_EQ(o->size, static_cast<int64_t>(data.size()));
  const fs::path dest = p.mac.dir() / "in" / "deeper";
  const std::string part = name + "." + o->id.substr(0, 16) + ".part";

  // Whole, into a folder made on the way; progress on every chunk, ending OK.
  auto got = p.pull(*o, dest);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, dest / name);
  EXPECT_EQ(get(*got), data);
  auto ev = p.mac.taken();
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev.front().sent, 0);
  EXPECT_EQ(ev.back(), (TransferProgress{p.pc.pc.id, name, "receive", int64_t(data.size()),
                                         int64_t(data.size()), true, true}));
  auto sent = p.pc.taken();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().dir, "send");
  EXPECT_TRUE(sent.back().done && sent.back().ok);

  // Resumed from a part file, and a complete part file renamed with no data;
  // stale part files of the same name go, others (pattern look-alikes) stay.
  for (size_t have : {size_t(1000), data.size()}) {
    fs::remove_all(dest);
    put(dest / part, data.substr(0, have));
    put(dest / (name + ".0123456789abcdef.part"), "stale");
    put(dest / look_alike, "other name");
    put(dest / (name + ".txt"), "not a part file");
    LogLines lines(LogLines::kInfo);
    got = p.pull(*o, dest);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(get(*got), data);
    EXPECT_EQ(tree(dest), (std::set<std::string>{name, look_alike, name + ".txt"}));
    ev = p.mac.taken();
    EXPECT_EQ(ev.front().sent, static_cast<int64_t>(have));
    EXPECT_EQ(lines.count(fmt::format("offset={} dir=false → START", have)), 1u) << lines.all();
    EXPECT_EQ(lines.count(fmt::format("sent={} → WRITTEN", data.size())), 1u) << lines.all();
    // Log lines name the offer by its key, never by its name or id.
    EXPECT_EQ(lines.count(o->id), 0u);
    EXPECT_EQ(lines.count(name), 0u);
    EXPECT_EQ(lines.count("id=" + xfer_key(o->id)), 4u) << lines.all();
  }

  // A name that names nothing is refused before anything is written.
  for (std::string bad : {"..", ".", "/", ""}) {
    fs::remove_all(dest);
    got = p.pull(*o, dest, bad.empty() ? std::string("//") : bad);
    EXPECT_FALSE(got) << bad;
    EXPECT_TRUE(tree(dest).empty());
  }
}

TEST(FetchFile, ServerRefusalsAndBadOffsets) {
  Pair p;
  const std::string data = pattern(5000);
  const fs::path src = p.pc.dir() / "a.txt";
  put(src, data);
  auto o = p.pc.svc.offer_file(src);
  ASSERT_TRUE(o);
  LogLines lines(LogLines::kInfo);

  // An offset equal to T: T and no data; above T: a reset, with its outcome.
  auto r = p.raw(o->id, 5000);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.total, 5000);
  EXPECT_EQ(r.body, "");
  r = p.raw(o->id, 5001);
  EXPECT_TRUE(base::is(r.err, p2p::errStreamReset)) << r.err.message();
  EXPECT_EQ(lines.count("size=5000 sent=0 → REFUSED bad resume offset 5001"), 1u) << lines.all();
  r = p.raw(o->id, -1);
  EXPECT_TRUE(base::is(r.err, p2p::errStreamReset));
  r = p.raw(o->id, 1000);
  EXPECT_EQ(r.body, data.substr(1000));

  // An unknown id.
  r = p.raw(std::string(32, '0'), 0);
  EXPECT_TRUE(base::is(r.err, p2p::errStreamReset));
  EXPECT_EQ(lines.count("reason=unknown-or-expired-offer"), 1u);

  // A part file longer than the file: asked again from 0 and started over.
  const fs::path dest = p.mac.dir() / "in";
  const fs::path part = dest / ("a.txt." + o->id.substr(0, 16) + ".part");
  put(part, pattern(7000));
  auto got = p.pull(*o, dest);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(get(*got), data);
  EXPECT_EQ(tree(dest), (std::set<std::string>{"a.txt"}));

  // Refused again (the offer gone): the part file stays, the refusal returned.
  put(part, pattern(7000));
  const fs::path unknown_part = dest / "a.txt.ffffffffffffffff.part";
  OfferInfo gone{std::string(32, 'f'), "a.txt", 0, false};
  put(unknown_part, pattern(100));
  got = p.pull(gone, dest);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), p2p::errStreamReset)) << got.error().message();
  EXPECT_EQ(get(unknown_part), pattern(100));
}

TEST(FetchFile, GatesResetWithMutedLines) {
  struct Case {
    const char* what;
    bool paired, limited, paused;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"not paired", false, false, false, "xfer: send REFUSED from="},
      {"paused", true, false, true, "paired=true paused=true"},
      {"relay-only", true, true, false, "kind=transfer inbound — the only link to this device is a capped relay "
                                         "circuit (muted 30s)"},
  };
  for (const auto& c : cases) {
    Pair p(c.limited, c.paired);
    put(p.pc.dir() / "f", "x");
    auto o = p.pc.svc.offer_file(p.pc.dir() / "f");
    ASSERT_TRUE(o);
    if (c.paused) p.pc.pc.state.set_peer_paused(p.mac.pc.id, true);
    LogLines lines(LogLines::kInfo);
    for (int i = 0; i < 2; ++i) {
      auto r = p.raw(o->id, 0);
      EXPECT_TRUE(base::is(r.err, p2p::errStreamReset)) << c.what << ": " << r.err.message();
    }
    EXPECT_EQ(lines.count(c.line), 1u) << c.what << "\n" << lines.all();
    p.pc.clock->advance(31s);
    (void)p.raw(o->id, 0);
    EXPECT_EQ(lines.count(c.line), 2u) << c.what << "\n" << lines.all();
    if (c.limited) {
      // The fetching side never asks over a relay-only link.
      auto got = p.pull(*o, p.mac.dir() / "in");
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::is(got.error(), errRelayOnly)) << got.error().message();
    }
  }
}

// A server of one file that misbehaves as told.
struct Scripted {
  std::string data;
  int64_t announce = -1;     // T to send; -1: the size
  int64_t cut = -1;          // stop after this many bytes of the file (absolute); -1: no cut
  std::string extra;         // sent after the last byte
  bool reset_before_t = false;
  size_t t_bytes = 8;        // bytes of T sent; fewer: the stream ends there
  void serve(Stream& s) {
    auto id = read_short_string(s);
    uint8_t b[8];
    size_t got = 0;
    while (got < 8) {
      auto n = s.read(base::MutBytesView(b + got, 8 - got));
      if (!n) return s.reset();
      got += *n;
    }
    int64_t off = 0;
    for (int i = 0; i < 8; ++i) off = (off << 8) | b[i];
    if (reset_before_t) return s.reset();
    const int64_t t = announce < 0 ? static_cast<int64_t>(data.size()) : announce;
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(t) >> (56 - 8 * i));
    (void)s.write(base::BytesView(b, t_bytes));
    if (t_bytes < 8) return s.close();
    const size_t end = cut < 0 ? data.size() : static_cast<size_t>(cut);
    if (static_cast<size_t>(off) < end) (void)s.write(base::as_bytes(std::string_view(data).substr(off, end - off)));
    if (!extra.empty()) (void)s.write(base::as_bytes(extra));
    s.close();
  }
};

TEST(FetchFile, PartFileAgainstMisbehavingServers) {
  Pair p;
  const std::string data = pattern(kFetchChunk + 777);
  const int64_t T = static_cast<int64_t>(data.size());
  auto scripted = std::make_shared<Scripted>();
  scripted->data = data;
  p.pc.pc.host->set_handler(std::string(kFileFetchProtocol),
                            [scripted](const base::Context&, Stream& s) { scripted->serve(s); });
  const OfferInfo o{"00112233445566778899aabbccddeeff", "doc.bin", T, false};
  const fs::path dest = p.mac.dir() / "in";
  const fs::path part = dest / "doc.bin.0011223344556677.part";

  // Cut after T: the part file keeps what came; the next call completes.
  scripted->cut = 100'000;
  auto got = p.pull(o, dest);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), fmt::format("interrupted at 100000/{} bytes — will resume", T));
  EXPECT_EQ(get(part), data.substr(0, 100'000));
  auto ev = p.mac.taken();
  EXPECT_EQ(ev.back(), (TransferProgress{p.pc.pc.id, "doc.bin", "receive", 100'000, T, true, false}));
  scripted->cut = -1;
  got = p.pull(o, dest);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(get(*got), data);

  // More than T fails the fetch and leaves exactly T bytes; the next call
  // (T, no data) finishes.
  fs::remove_all(dest);
  scripted->extra = "trailing junk";
  got = p.pull(o, dest);
  ASSERT_FALSE(got);
  EXPECT_EQ(get(part), data);
  EXPECT_FALSE(fs::exists(dest / "doc.bin"));
  scripted->extra.clear();
  got = p.pull(o, dest);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(get(*got), data);

  // A T below the part file's length: deleted, "size mismatch — please retry".
  put(part, data.substr(0, 5000));
  scripted->announce = 4000;
  got = p.pull(o, dest);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), errSizeMismatch));
  EXPECT_EQ(got.error().message(), "size mismatch — please retry");
  EXPECT_FALSE(fs::exists(part));
  scripted->announce = -1;

  // A reset before T from offset 0 is returned; the part file is not made.
  scripted->reset_before_t = true;
  got = p.pull(o, dest);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), p2p::errStreamReset));
  EXPECT_FALSE(fs::exists(part));
  scripted->reset_before_t = false;

  // A stream that ends inside T: the frame layer's sentinel, found by is().
  scripted->t_bytes = 3;
  got = p.pull(o, dest);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), errUnexpectedEOF)) << got.error().message();
  EXPECT_FALSE(fs::exists(part));
}

TEST(FetchFolder, ArrivesInFreshFoldersAndLeavesWhatWasThere) {
  Pair p;
  const fs::path src = p.pc.dir() / "share" / "proj";
  put(src / "a.txt", "alpha");
  put(src / "sub" / os::path_of_utf8("Grüße.txt"), pattern(300'000));
  fs::create_directories(src / "empty");
  auto o = p.pc.svc.offer_file(src);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->is_dir);
  EXPECT_EQ(o->size, 5 + 300'000);
  EXPECT_EQ(o->name, "proj");

  const fs::path dest = p.mac.dir() / "in";
  put(dest / "proj", "an earlier file of that name");
  auto got = p.pull(*o, dest);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, dest / "proj (2)");
  EXPECT_EQ(tree(*got), (std::set<std::string>{"a.txt", "sub/", "sub/Grüße.txt"}));
  EXPECT_EQ(get(*got / "sub" / os::path_of_utf8("Grüße.txt")), pattern(300'000));
  got = p.pull(*o, dest);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, dest / "proj (3)");
  EXPECT_EQ(get(dest / "proj"), "an earlier file of that name");
  EXPECT_EQ(tree(dest).count("proj (3)/a.txt"), 1u);
  for (const auto& e : tree(dest)) EXPECT_EQ(e.find(".part"), std::string::npos) << e;
  for (const auto& e : tree(dest)) EXPECT_EQ(e.find(".zip"), std::string::npos) << e;

  // A file whose final path is a folder gets a fresh name too.
  put(p.pc.dir() / "x" / "proj (2)", "a file named like the folder");
  auto file = p.pc.svc.offer_file(p.pc.dir() / "x" / "proj (2)");
  ASSERT_TRUE(file);
  got = p.pull(*file, dest);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, dest / "proj (2) (2)");
  EXPECT_EQ(tree(dest / "proj (2)").size(), 3u);

  // A folder asked at an offset comes whole: T is the archive's size.
  auto r = p.raw(o->id, 1000);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.total, static_cast<int64_t>(r.body.size()));
  EXPECT_EQ(r.body.substr(0, 2), "PK");

  // An empty folder arrives empty; the temporary archives are gone.
  fs::create_directories(p.pc.dir() / "nothing");
  auto empty = p.pc.svc.offer_file(p.pc.dir() / "nothing");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size, 0);
  got = p.pull(*empty, dest);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(fs::is_directory(*got));
  EXPECT_TRUE(fs::is_empty(*got));
}

TEST(FolderArchive, InfoZipAndPythonReadIt) {
  if (sh("command -v unzip >/dev/null && command -v python3 >/dev/null") != 0) GTEST_SKIP() << "unzip/python3 missing";
  TestPeer t("zip");
  const fs::path src = t.dir / "Fotos";
  put(src / "b.txt", pattern(70'000));
  put(src / "a" / "Ünïcødé.txt", "u");
  fs::create_directories(src / "a" / "hollow");
  fs::create_symlink(src / "b.txt", src / "link.txt");
  auto z = zip_to_temp(src);
  ASSERT_TRUE(z) << z.error().message();
  EXPECT_EQ(z->filename().string().rfind("qxtarnel-", 0), 0u);
  EXPECT_EQ(z->extension(), ".zip");
  EXPECT_EQ(sh("unzip -tq " + q(*z) + " >/dev/null"), 0);
  EXPECT_EQ(sh("zipinfo " + q(*z) + " | grep -q ' def[NXFS] '"), 0);
  const fs::path check = t.dir / "check.py";
  put(check, R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = [i.filename for i in z.infolist()]
assert names == ["Fotos/a/Ünïcødé.txt", "Fotos/b.txt", "Fotos/link.txt"], names
for i in z.infolist():
    assert i.compress_type == zipfile.ZIP_DEFLATED, i
    assert i.date_time == (1980, 1, 1, 0, 0, 0), i.date_time
    assert i.external_attr == 0, i.external_attr
    assert bool(i.flag_bits & 0x800) == (not i.filename.isascii()), i
assert z.read("Fotos/link.txt") == z.read("Fotos/b.txt")
)");
  EXPECT_EQ(sh("python3 " + q(check) + " " + q(*z)), 0);
  fs::remove(*z);
}

TEST(FolderArchive, CraftedEntriesLandOnlyInside) {
  if (sh("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "python3 missing";
  TestPeer t("unzip");
  const fs::path zip = t.dir / "crafted.zip";
  put(t.dir / "make.py", R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("../evil.txt", "up")
    z.writestr("top/../../evil2.txt", "up")
    z.writestr("/abs.txt", "abs")
    z.writestr("top/dir/", "")
    z.writestr("top/./x.txt", "first")
    z.writestr("top/x.txt", "second")
    z.writestr("top/a/../b.txt", "b")
)");
  ASSERT_EQ(sh("python3 " + q(t.dir / "make.py") + " " + q(zip) + " 2>/dev/null"), 0);
  const fs::path dest = t.dir / "out" / "dest";
  fs::create_directories(dest);
  EXPECT_FALSE(unzip_file_into(zip, dest));
  EXPECT_EQ(tree(t.dir / "out"),
            (std::set<std::string>{"dest/", "dest/abs.txt", "dest/top/", "dest/top/dir/", "dest/top/x.txt",
                                   "dest/top/b.txt"}));
  EXPECT_EQ(get(dest / "top" / "x.txt"), "second");
  EXPECT_FALSE(fs::exists(t.dir / "evil.txt"));
  EXPECT_FALSE(fs::exists(t.dir / "out" / "evil2.txt"));

  // Unpacked as a received folder: a fresh folder named as asked.
  auto f = unpack_pulled_folder(zip, t.dir / "out", "dest");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(*f, t.dir / "out" / "dest (2)");
  EXPECT_EQ(tree(*f), (std::set<std::string>{"abs.txt", "top/", "top/dir/", "top/x.txt", "top/b.txt"}));
  EXPECT_FALSE(fs::exists(zip));

  // Not an archive: the error, the file kept.
  put(zip, "not a zip");
  EXPECT_FALSE(unpack_pulled_folder(zip, t.dir / "out", "bad"));
  EXPECT_TRUE(fs::exists(zip));
  EXPECT_FALSE(fs::exists(t.dir / "out" / "bad"));
}

TEST(Offers, LifetimesOnTheClock) {
  Pair p;
  put(p.pc.dir() / "f1", "one");
  put(p.pc.dir() / "f2", "two");
  auto ids = [&] {
    std::set<std::string> s;
    for (const auto& o : p.pc.svc.offers()) s.insert(o.id);
    return s;
  };
  auto a = p.pc.svc.offer_file(p.pc.dir() / "f1");
  ASSERT_TRUE(a);
  // Past 24 hours it is still served until the next offer is made; the
  // fetch makes it young again, in "offers.json" too (saved once the
  // stream has ended, so looked for a while).
  p.pc.clock->advance(24h + 1s);
  EXPECT_EQ(p.raw(a->id, 0).body, "one");
  const int64_t renewed = std::chrono::duration_cast<std::chrono::seconds>(p.pc.clock->now().time_since_epoch()).count();
  auto saved_at = [&](const std::string& id) -> int64_t {
    auto doc = base::parse_json(get(p.pc.dir() / "offers.json"));
    if (doc && doc->is_array())
      for (const auto& j : *doc)
        if (j.value("id", "") == id) return j.value("at", int64_t{-1});
    return -1;
  };
  for (int i = 0; i < 500 && saved_at(a->id) != renewed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(saved_at(a->id), renewed);
  auto b = p.pc.svc.offer_file(p.pc.dir() / "f2");
  ASSERT_TRUE(b);
  EXPECT_EQ(ids(), (std::set<std::string>{a->id, b->id}));
  // Unfetched for 24 h + 1 s: dropped at the next offer.
  p.pc.clock->advance(23h);
  EXPECT_EQ(p.raw(a->id, 0).body, "one");  // at 23 h: renewed
  p.pc.clock->advance(1h + 1s);
  auto c = p.pc.svc.offer_file(p.pc.dir() / "f2");
  ASSERT_TRUE(c);
  EXPECT_EQ(ids(), (std::set<std::string>{a->id, c->id}));

  // The file: all six keys, two-blank indent, owner-only.
  auto text = base::read_file(p.pc.dir() / "offers.json");
  ASSERT_TRUE(text);
  auto doc = base::parse_json(base::to_string(*text));
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->size(), 2u);
  for (const auto& j : *doc) EXPECT_EQ(j.size(), 6u) << j.dump();
  EXPECT_NE(base::to_string(*text).find("\n  {\n    \""), std::string::npos);
  EXPECT_TRUE(owner_only(p.pc.dir() / "offers.json"));
  EXPECT_FALSE(fs::exists(p.pc.dir() / "offers.json.tmp"));
}

TEST(Offers, LoadedAtStartByAgeAndPath) {
  TestPeer t("load", std::make_shared<base::FakeClock>());
  put(t.dir / "here", "x");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(t.clock->now().time_since_epoch()).count();
  auto rec = [&](std::string id, fs::path path, int64_t at) {
    return base::json{{"id", id}, {"path", path.string()}, {"name", path.filename().string()},
                      {"size", 1}, {"isDir", false}, {"at", at}};
  };
  const base::json saved = base::json::array({rec("young", t.dir / "here", now - 86400),
                                              rec("old", t.dir / "here", now - 86401),
                                              rec("gone", t.dir / "missing", now)});
  put(t.dir / "offers.json", saved.dump());
  TransferEvents ev;
  {
    OfferService svc(t.env, t.links, ev);
    svc.load_offers();
    auto live = svc.offers();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].id, "young");
    auto doc = base::parse_json(get(t.dir / "offers.json"));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->size(), 1u);
  }

  // Undecodable: nothing loaded, nothing said, the next offer overwrites it.
  for (std::string bad : {"{not json", "[{\"id\":\"x\"}]", "{}"}) {
    put(t.dir / "offers.json", bad);
    OfferService svc(t.env, t.links, ev);
    svc.load_offers();
    EXPECT_TRUE(svc.offers().empty()) << bad;
    EXPECT_EQ(get(t.dir / "offers.json"), bad);
    ASSERT_TRUE(svc.offer_file(t.dir / "here"));
    auto doc = base::parse_json(get(t.dir / "offers.json"));
    ASSERT_TRUE(doc) << bad;
    EXPECT_EQ(doc->size(), 1u);
  }
}

}  // namespace
}  // namespace tarnel
