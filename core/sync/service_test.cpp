// Folder sync between fake hosts: the responder frame by frame (with and
// without a pair), sweeps between two devices (manifest chunks, what is left
// out, the push rule on injected clocks, conflicts), pushed content that
// fails part of the way on either side, grants, partner locks and update
// notices.
#include "core/sync/service.h"

#include <gtest/gtest.h>

#include <fmt/chrono.h>

#include <condition_variable>
#include <fstream>
#include <set>

#include "core/env/test_env.h"
#include "core/log/corrlog.h"
#include "core/shares/filesource.h"
#include "core/wire/frame.h"
#include "p2p/core/errors.h"

namespace tarnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each device's FakeClock starts here plus its offset. File times in the tests are written
// relative to it, so every difference the push rule sees is an exact number of seconds.
constexpr int64_t kStart = 1'700'000'000;  // FakeClock's start

// Writes the content first and only then sets the modification time, because the write itself
// would move it. Going through file_clock::from_sys means the engine's stat reads back exactly the
// whole unix second given.
void write_file(const fs::path& p, std::string_view content, int64_t mtime) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  const auto sys = base::SysTime(std::chrono::seconds(mtime));
  fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

// Reads the whole file as bytes. A missing file opens as a failed stream and yields an empty
// string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives regular files only, relative and "/"-separated, sorted so comparisons do not depend on
// iteration order. Empty folders left behind by a failed receive are not counted.
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// Debug lines written while it lives.

// One device: its services over a fake host, a folder to sync and what its
// callbacks heard.
struct Dev {
  // Members start in declaration order, and sync takes peer.env, peer.links and transfers. So
  // clock, peer and transfers must stay declared above sync.
  std::shared_ptr<base::FakeClock> clock;
  TestPeer peer;
  TransferEvents transfers;
  SyncService sync;
  fs::path root;

  // Guards the recorded vectors and on_progress, which handler threads reach through the
  // callbacks.
  std::mutex mu;
  std::vector<TransferProgress> progress;
  std::vector<std::string> issues;
  std::vector<SyncStatusUpdate> statuses;
  std::vector<std::vector<std::string>> conflicts;
  // A per-test hook. It is copied under mu and called after mu is released, so a hook that blocks,
  // as in the shrinking test, does not stall the recording of other events.
  std::function<void(const TransferProgress&)> on_progress;

  // clock_offset shifts this device's clock away from kStart to act as clock skew. host goes to
  // SyncOptions, where it names conflict copies.
  Dev(const std::string& name, int64_t clock_offset = 0, const std::string& host = "host")
      : clock(std::make_shared<base::FakeClock>(base::SysTime(std::chrono::seconds(kStart + clock_offset)))),
        peer(name, clock),
        sync(peer.env, peer.links, transfers, SyncOptions{host}),
        root(peer.dir / "folder") {
    fs::create_directories(root);
    // Both handlers go through the service's own admissions, so the fake host applies the same
    // paired and paused checks as a real node.
    register_handler(peer.env, std::string(kSyncProtocol), SyncService::sync_admission(),
                     [this](const base::Context& ctx, Stream& s) { sync.handle_collab_sync(ctx, s); });
    register_handler(peer.env, std::string(kUpdateProtocol), SyncService::update_admission(),
                     [this](const base::Context& ctx, Stream& s) { sync.handle_update(ctx, s); });
    // Every event is stored before the hook runs, so last_progress and sent_ok also see events
    // whose hook blocks.
    transfers.set_on_transfer_progress([this](const TransferProgress& p) {
      std::function<void(const TransferProgress&)> hook;
      {
        std::lock_guard lk(mu);
        progress.push_back(p);
        hook = on_progress;
      }
      if (hook) hook(p);
    });
    sync.set_on_sync_issue([this](const std::string&, const std::string& text, const std::string&) {
      std::lock_guard lk(mu);
      issues.push_back(text);
    });
    sync.set_on_sync_status([this](const SyncStatusUpdate& u) {
      std::lock_guard lk(mu);
      statuses.push_back(u);
    });
    sync.set_on_sync_conflict(
        [this](const std::string& id, const std::string& rel, const std::string& kept, const std::string& copy) {
          std::lock_guard lk(mu);
          conflicts.push_back({id, rel, kept, copy});
        });
  }
  // Members are destroyed in reverse order, so sync would go before peer. Closing the host first
  // waits for running handlers, which still use sync.
  ~Dev() { peer.host->close(); }  // joins the handlers before the service goes

  // Counts finished, successful sends. Each test sweep runs on fresh devices, so in PushRule this
  // is the number of files pushed.
  int sent_ok() {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count_if(progress.begin(), progress.end(), [](const TransferProgress& p) {
      return p.dir == kDirSend && p.done && p.ok;
    }));
  }
  // Searches from the newest end, so a receive that ended in failure is found even after earlier
  // progress events.
  std::optional<TransferProgress> last_progress(std::string_view dir) {
    std::lock_guard lk(mu);
    for (auto it = progress.rbegin(); it != progress.rend(); ++it)
      if (it->dir == dir) return *it;
    return std::nullopt;
  }
  // The id is always "p1". The shared record is returned because the registry keeps it: changing
  // excludes or propagate_deletes afterwards reaches the service, as later tests rely on.
  std::shared_ptr<SyncPairReg> pair_with(Dev& other, bool push, bool pull) {
    auto p = std::make_shared<SyncPairReg>();
    p->pair_id = "p1";
    p->peer = other.peer.id;
    p->local_root = root.string();
    p->remote_root = other.root.string();
    p->push = push;
    p->pull = pull;
    sync.register_sync_pair(p);
    return p;
  }
};

// Links the fake hosts and pins each side in the other's trust store. Without the pins both
// admissions treat the peer as unpaired.
void join(Dev& a, Dev& b) {
  FakeHost::link(*a.peer.host, *b.peer.host);
  a.peer.trust.pin(b.peer.id, "b");
  b.peer.trust.pin(a.peer.id, "a");
}

// ---- raw frames against the responder, as the Mac writes them

struct Raw {
  // Opens a stream by hand, bypassing the service's senders, so tests can write exact frames and
  // raw bytes. The 30 s deadline makes a hung responder fail the test instead of blocking it.
  std::unique_ptr<Stream> s;
  explicit Raw(Dev& from, Dev& to, std::string_view proto = kSyncProtocol) {
    auto r = from.peer.host->open_stream(base::Context::background(), to.peer.id, {std::string(proto)});
    EXPECT_TRUE(r) << r.error().message();
    s = std::move(*r);
    s->set_deadline(std::chrono::steady_clock::now() + 30s);
  }
  void frame(const base::json& j) { ASSERT_FALSE(write_json(*s, j)); }
  // Writes bytes with no frame around them, as a push's content travels.
  void bytes(std::string_view b) {
    ASSERT_FALSE(s->write(base::BytesView(reinterpret_cast<const uint8_t*>(b.data()), b.size())));
  }
  // The next frame's "t", or the read's error.
  std::string reply() {
    // Maps a reset, a clean end and any other read error to short words, so cases can list the
    // expected replies as plain strings.
    base::json j;
    if (auto e = read_json(*s, j)) {
      if (base::is(e, p2p::errStreamReset)) return "reset";
      if (base::is(e, p2p::errEOF)) return "eof";
      return "error: " + e.message();
    }
    return j.value("t", std::string("?"));
  }
};

// With no pair registered, every case runs on a fresh stream. "a push's content is dropped
// exactly" only replies "done" if the responder consumes exactly 1000 bytes; any other amount
// would make it misread "bye".
TEST(SyncResponder, NoPairRegistered) {
  Dev pc("pc"), mac("mac");
  join(pc, mac);
  bool deleted = false;
  pc.sync.set_on_sync_delete([&](const std::string&, const std::string&) { deleted = true; });
  const base::json lock = {{"pairId", "p1"}, {"rel", "a.txt"}, {"by", "Anna"}};
  // push_bytes of raw content follow the first frame only. Replies are read in order after all
  // frames are written.
  struct Case {
    const char* what;
    std::vector<base::json> frames;
    size_t push_bytes;  // written raw after the first frame
    std::vector<std::string> replies;
  };
  const std::vector<Case> cases = {
      {"manifest-req is reset", {{{"t", "manifest-req"}, {"root", "/x"}}}, 0, {"reset"}},
      {"a push's content is dropped exactly",
       {{{"t", "push"}, {"root", "/x"}, {"rel", "a"}, {"size", 1000}, {"mtime", 5}}, {{"t", "bye"}}},
       1000,
       {"done", "eof"}},
      {"delete is ignored", {{{"t", "delete"}, {"root", "/x"}, {"rel", "a"}}, {{"t", "bye"}}}, 0, {"done", "eof"}},
      {"an unknown kind is closed", {{{"t", "frobnicate"}}}, 0, {"eof"}},
      {"a negative size is closed", {{{"t", "push"}, {"root", "/x"}, {"rel", "a"}, {"size", -1}}}, 0, {"eof"}},
      {"a lock for no pair is acknowledged", {{{"t", "lock-acquire"}, {"payload", lock}}}, 0, {"share-ack", "eof"}},
      {"a release too", {{{"t", "lock-release"}, {"payload", lock}}}, 0, {"share-ack", "eof"}},
      {"a grant without pairId is reset", {{{"t", "share-request"}, {"payload", {{"name", "Docs"}}}}}, 0, {"reset"}},
      {"a grant result too", {{{"t", "share-result"}, {"payload", {{"granted", true}}}}}, 0, {"reset"}},
      {"a grant is acknowledged", {{{"t", "share-result"}, {"payload", {{"pairId", "p1"}}}}}, 0, {"share-ack"}},
  };
  // Each case gets its own Raw, so a reset or close in one case cannot affect the next.
  for (const auto& c : cases) {
    Raw r(mac, pc);
    for (size_t i = 0; i < c.frames.size(); ++i) {
      r.frame(c.frames[i]);
      if (i == 0 && c.push_bytes) r.bytes(std::string(c.push_bytes, 'x'));
    }
    for (const auto& want : c.replies) EXPECT_EQ(r.reply(), want) << c.what;
  }
  // Without a pair, deletes never reach the callback, and acknowledged lock frames are not
  // recorded.
  EXPECT_FALSE(deleted);
  EXPECT_TRUE(pc.sync.locked_set("p1").empty());

  // Unpaired, or paused for: reset before anything is read.
  pc.peer.state.set_peer_paused(mac.peer.id, true);
  // The reset may reach the writer before its frame is written: only the
  // reply tells.
  {
    // The write's error is ignored on purpose, because the reset can arrive first. Only the reply
    // shows the outcome.
    Raw r(mac, pc);
    (void)write_json(*r.s, {{"t", "bye"}});
    EXPECT_EQ(r.reply(), "reset");
  }
  pc.peer.state.set_peer_paused(mac.peer.id, false);
  // Forgetting the trust pin makes mac unpaired again, with no pause set. Admission resets again.
  pc.peer.trust.forget(mac.peer.id);
  Raw r(mac, pc);
  (void)write_json(*r.s, {{"t", "bye"}});
  EXPECT_EQ(r.reply(), "reset");
}

// 1001 files split into chunks of 500, 500 and 1 (1001 = 2 × 500 + 1). The root is sent with a
// trailing "/" and still finds the pair. The request's "f*" would exclude every file, so getting
// all 1001 proves it is ignored. Every chunk carries the responder's clock, kStart.
TEST(SyncResponder, ManifestInChunksOf500) {
  Dev pc("pc"), mac("mac");
  join(pc, mac);
  pc.pair_with(mac, false, true);
  for (int i = 0; i < 1001; ++i) write_file(pc.root / fmt::format("f{:04}", i), "x", kStart - 10);
  Raw r(mac, pc);
  r.frame({{"t", "manifest-req"}, {"root", pc.root.string() + "/"}, {"excl", {"f*"}}});
  std::vector<std::pair<size_t, bool>> chunks;
  std::set<int64_t> clocks;
  for (;;) {
    base::json j;
    ASSERT_FALSE(read_json(*r.s, j));
    ASSERT_EQ(j["t"], "manifest");
    chunks.emplace_back(j["entries"].size(), j.value("more", false));
    clocks.insert(j.value("clock", int64_t(0)));
    if (!j.value("more", false)) break;
  }
  // The pair's own patterns, not the request's.
  EXPECT_EQ(chunks, (std::vector<std::pair<size_t, bool>>{{500, true}, {500, true}, {1, false}}));
  EXPECT_EQ(clocks, std::set<int64_t>{kStart});
  r.frame({{"t", "bye"}});
  EXPECT_EQ(r.reply(), "done");
}

// ---- sweeps between two devices

TEST(SyncEngine, HiddenExcludedAndConflictNamesStayHome) {
  // The excludes are set after registration and still apply. "build" matches whole elements only,
  // so sub/build/y is dropped but buildings/z is pushed. Hidden elements and conflict-copy names
  // stay out too.
  Dev a("a"), b("b");
  join(a, b);
  auto pa = a.pair_with(b, true, false);
  pa->excludes = {"*.tmp", "build"};
  b.pair_with(a, false, true);
  for (auto rel : {"keep.txt", "sub/keep2.md", ".secret", ".git/config", "sub/.hidden/x", "x.tmp", "build/out.o",
                   "sub/build/y", "notes.conflict-mac-20240101-101010.txt", "buildings/z"})
    write_file(a.root / rel, "data", kStart - 100);

  EXPECT_FALSE(a.sync.reconcile(base::Context::background(), "p1"));
  EXPECT_EQ(files_under(b.root), (std::vector<std::string>{"buildings/z", "keep.txt", "sub/keep2.md"}));
  EXPECT_EQ(read_file(b.root / "keep.txt"), "data");
  // The pushed file keeps the sender's modification time, kStart - 100, not the time it was
  // received.
  EXPECT_EQ(new_os_source(b.root.string()).stat("keep.txt")->mod_unix, kStart - 100);
  // The sweep reports "Syncing…" first and ends "In sync", with the last sync at the sweep's clock
  // and nothing pending.
  EXPECT_EQ(a.statuses.back(), (SyncStatusUpdate{"p1", "In sync", kStart, 0}));
  EXPECT_EQ(a.statuses.front().state, "Syncing…");

  auto m = build_manifest(a.root.string(), pa->excludes);
  std::vector<std::string> rels;
  for (auto& e : m) rels.push_back(e.rel);
  EXPECT_EQ(rels, (std::vector<std::string>{"buildings/z", "keep.txt", "sub/keep2.md"}));
}

// L = kStart - 1000. b's clock is kStart + peer_offset, and b's times are read relative to that
// skew. Example: offset -100 with a remote time of L - 100 counts as L, so nothing is pushed.
// Offset 86,400 with L + 86,300 counts as L - 100, so local is newer and is pushed. At 86,401 only
// sizes count ("local" and "remot" are both 5 bytes, "remote!" is 7) and the warning appears.
TEST(SyncEngine, PushRule) {
  const int64_t L = kStart - 1000;  // the local file's time
  struct Case {
    const char* what;
    int64_t peer_offset;  // the peer's clock minus ours
    std::optional<int64_t> remote_mtime;  // none: the peer lacks the file
    bool same_size;
    bool pushed;
    bool wrong_clock;
  };
  const std::vector<Case> cases = {
      {"missing on the peer", 0, std::nullopt, true, true, false},
      {"same time and size", 0, L, true, false, false},
      {"2 s newer is within tolerance", 0, L - 2, true, false, false},
      {"3 s newer is pushed", 0, L - 3, true, true, false},
      {"2 s older with another size is pushed", 0, L + 2, false, true, false},
      {"3 s older with another size stays", 0, L + 3, false, false, false},
      {"peer 100 s behind, stored 100 s older: equal", -100, L - 100, true, false, false},
      {"peer a day ahead is trusted", 86'400, L + 86'400 - 100, true, true, false},
      {"peer a day behind is trusted", -86'400, L - 86'400 - 100, true, true, false},
      {"a day and a second ahead: sizes only", 86'401, L + 86'401 - 100, true, false, true},
      {"a day and a second behind: sizes only", -86'401, L - 86'401 - 100, true, false, true},
      {"untrusted with another size is pushed", 86'401, L + 1'000'000, false, true, true},
  };
  // Fresh devices for each case, so the counts and issues belong to this sweep alone.
  for (const auto& c : cases) {
    Dev a("a"), b("b", c.peer_offset);
    join(a, b);
    a.pair_with(b, true, false);
    b.pair_with(a, false, true);
    write_file(a.root / "f.txt", "local", L);
    if (c.remote_mtime) write_file(b.root / "f.txt", c.same_size ? "remot" : "remote!", *c.remote_mtime);
    EXPECT_FALSE(a.sync.reconcile(base::Context::background(), "p1")) << c.what;
    EXPECT_EQ(a.sent_ok(), c.pushed ? 1 : 0) << c.what;
    // The warning must appear exactly once in a sweep whose peer clock is outside the trusted
    // skew, and never otherwise.
    const bool warned = std::count(a.issues.begin(), a.issues.end(),
                                   "One of these Macs has the wrong date & time, so newest-wins can't be trusted. "
                                   "Please check the clock on the other Mac.") == 1;
    EXPECT_EQ(warned, c.wrong_clock) << c.what;
  }
}

// Before the devices are linked, a sweep reports "Waiting" without an error, while a single push
// and an unknown pair id return their sentinel errors.
TEST(SyncEngine, DeletesAndNotConnected) {
  Dev a("a"), b("b");
  std::vector<std::string> deleted;
  b.sync.set_on_sync_delete([&](const std::string& root, const std::string& rel) { deleted.push_back(rel); });
  auto pa = a.pair_with(b, true, false);
  pa->propagate_deletes = true;
  auto pb = b.pair_with(a, false, true);

  // Not linked yet: waiting, no error; a single push fails.
  EXPECT_FALSE(a.sync.reconcile(base::Context::background(), "p1"));
  EXPECT_EQ(a.statuses.back().state, "Waiting");
  EXPECT_TRUE(base::is(a.sync.push_one(base::Context::background(), "p1", "x"), errPeerNotConnected));
  EXPECT_TRUE(base::is(a.sync.reconcile(base::Context::background(), "nope"), errUnknownSyncPair));

  join(a, b);
  write_file(b.root / "gone.txt", "old", kStart - 50);
  // gone.txt exists only on b. a propagates deletes but b's pair does not, so the delete is not
  // passed on.
  EXPECT_FALSE(a.sync.reconcile(base::Context::background(), "p1"));
  EXPECT_TRUE(deleted.empty()) << "the receiving pair does not propagate deletes";
  // Set through the shared record, with no new registration. The next sweep's delete reaches b's
  // callback, while b's responder leaves the file in place.
  pb->propagate_deletes = true;
  EXPECT_FALSE(a.sync.reconcile(base::Context::background(), "p1"));
  EXPECT_EQ(deleted, std::vector<std::string>{"gone.txt"});
  EXPECT_TRUE(fs::exists(b.root / "gone.txt")) << "the responder deletes nothing itself";

  write_file(a.root / "one.txt", "1", kStart - 5);
  EXPECT_FALSE(a.sync.push_one(base::Context::background(), "p1", "one.txt"));
  EXPECT_EQ(read_file(b.root / "one.txt"), "1");
}

TEST(SyncEngine, TwoWayConflictKeepsACopy) {
  // b's host name ends in ".local", which the copy's name drops. Both sides push and pull.
  Dev a("a"), b("b", 0, "bees-mac.local");
  join(a, b);
  a.pair_with(b, true, true);
  b.pair_with(a, true, true);
  write_file(a.root / "doc/report.txt", "from a", kStart - 100);
  write_file(b.root / "doc/report.txt", "from b, older", kStart - 300);

  // a's file (kStart - 100) is 200 s newer than b's (kStart - 300). There is no baseline and the
  // gap is within 300 s, so b keeps its own version as a conflict copy carrying its old time, and
  // reports "remote" as kept.
  EXPECT_FALSE(a.sync.reconcile(base::Context::background(), "p1"));
  EXPECT_EQ(read_file(b.root / "doc/report.txt"), "from a");
  // FakeClock's start in local time, as the copy's name has it.
  const std::time_t t = kStart;
  // The name is formatted from kStart in local time, matching how the service names the copy.
  const std::string copy = fmt::format("doc/report.conflict-bees-mac-{:%Y%m%d-%H%M%S}.txt", fmt::localtime(t));
  EXPECT_EQ(files_under(b.root), (std::vector<std::string>{copy, "doc/report.txt"}));
  EXPECT_EQ(read_file(b.root / copy), "from b, older");
  EXPECT_EQ(new_os_source(b.root.string()).stat(copy)->mod_unix, kStart - 300);
  ASSERT_EQ(b.conflicts.size(), 1u);
  EXPECT_EQ(b.conflicts[0][1], "doc/report.txt");
  EXPECT_EQ(b.conflicts[0][2], "remote");
  EXPECT_EQ(b.issues, std::vector<std::string>{"Both Macs changed “report.txt”. Kept the newer version and saved the "
                                               "other copy next to it."});

  // Both now agree (a baseline on each side): a newer push from a is no conflict.
  write_file(a.root / "doc/report.txt", "from a again", kStart - 10);
  EXPECT_FALSE(a.sync.reconcile(base::Context::background(), "p1"));
  EXPECT_EQ(read_file(b.root / "doc/report.txt"), "from a again");
  EXPECT_EQ(b.conflicts.size(), 1u);

  // Outside 300 s without a baseline: no conflict either.
  write_file(a.root / "far.txt", "a", kStart - 10);
  write_file(b.root / "far.txt", "bb", kStart - 400);
  EXPECT_FALSE(a.sync.reconcile(base::Context::background(), "p1"));
  EXPECT_EQ(b.conflicts.size(), 1u);
}

// ---- content that fails part of the way

TEST(SyncEngine, FileShrinkingWhilePushedEndsBothSides) {
  Dev a("a"), b("b");
  join(a, b);
  a.pair_with(b, true, false);
  b.pair_with(a, false, true);
  // 3 × 262,144 = 786,432 bytes. After the shrink the sender has read 262,144 of them, hence the
  // expected "short read 262144/786432".
  const int64_t size = 3 * kSyncPiece;
  write_file(a.root / "big.bin", std::string(size, 'a'), kStart - 20);
  write_file(a.root / "z.txt", "after", kStart - 20);
  // Once the first piece is out and the receiver has begun, the file shrinks.
  std::mutex mu;
  std::condition_variable cv;
  bool receiving = false;
  b.on_progress = [&](const TransferProgress& p) {
    if (p.dir != kDirReceive || p.sent == 0) return;
    std::lock_guard lk(mu);
    receiving = true;
    cv.notify_all();
  };
  a.on_progress = [&](const TransferProgress& p) {
    if (p.dir != kDirSend || p.sent != kSyncPiece) return;
    std::unique_lock lk(mu);
    cv.wait_for(lk, 30s, [&] { return receiving; });
    fs::resize_file(a.root / "big.bin", 100);
  };
  LogLines lines(LogLines::kDebug);
  auto err = a.sync.reconcile(base::Context::background(), "p1");
  // The sender resets the stream and fails the sweep. z.txt is not what the test checks.
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("short read 262144/786432"), std::string::npos) << err.message();
  EXPECT_EQ(a.statuses.back().state, "Needs attention");
  // Closing waits for b's handler to finish, so its last receive event and its cleanup are
  // complete before they are checked.
  b.peer.host->close();  // the receiver's handler has ended
  auto got = b.last_progress(kDirReceive);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->done && !got->ok);
  EXPECT_TRUE(files_under(b.root).empty()) << "no temporary file stays";
  EXPECT_EQ(lines.debug_count("collabsync: receive \"big.bin\" failed: short read"), 1u) << lines.all();
}

// Removing sub after the first written piece makes the next write fail while content is still
// unread. The responder must reset rather than keep reading frames out of the content.
TEST(SyncResponder, FailureInsideContentResets) {
  Dev pc("pc"), mac("mac");
  join(pc, mac);
  pc.pair_with(mac, true, true);
  // Its folder goes once the first piece is written, so the next write fails.
  pc.on_progress = [&](const TransferProgress& p) {
    if (p.dir == kDirReceive && p.sent > 0 && !p.done) fs::remove_all(pc.root / "sub");
  };
  // The third piece of the content begins with a lock frame for the pair:
  // read as a frame, it would be recorded and acknowledged.
  const std::string lock = base::dump_json(
      {{"t", "lock-acquire"}, {"payload", {{"pairId", "p1"}, {"rel", "a.txt"}, {"by", "Anna"}}}});
  std::string content(2 * kSyncPiece, 'x');
  // The lock is prefixed with a 4-byte big-endian length so it forms a frame inside the content.
  // An empty locked_set afterwards proves it was never parsed.
  const uint32_t n = static_cast<uint32_t>(lock.size());
  content += std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + lock;
  // Padding with spaces brings the content to exactly three pieces, so the lock sits at the start
  // of the third.
  content.resize(3 * kSyncPiece, ' ');
  Raw r(mac, pc);
  r.frame({{"t", "push"}, {"root", pc.root.string()}, {"rel", "sub/f.bin"}, {"size", content.size()}, {"mtime", 9}});
  r.bytes(content);
  EXPECT_EQ(r.reply(), "reset");
  pc.peer.host->close();
  EXPECT_TRUE(pc.sync.locked_set("p1").empty());
  EXPECT_TRUE(files_under(pc.root).empty());
}

// ---- grants, locks, update notices

TEST(SyncGrants, RequestAndUnexpectedAck) {
  Dev pc("pc"), mac("mac");
  join(pc, mac);
  std::vector<ShareRequest> got;
  pc.sync.set_on_share_request([&](const std::string& from, const ShareRequest& r) {
    EXPECT_EQ(from, mac.peer.id.to_string());
    got.push_back(r);
  });
  // createdUnix is kStart. The JSON below shows the empty excludes written as null.
  ShareRequest req{"p9", "Mac", "/Users/a/Docs", "Docs", 123, 4, "both", {}, true, kStart};
  EXPECT_FALSE(mac.sync.send_share_request(base::Context::background(), pc.peer.id, req));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], req);
  EXPECT_EQ(base::dump_json(share_request_json(req)),
            R"({"pairId":"p9","fromName":"Mac","sourceRoot":"/Users/a/Docs","name":"Docs","sizeBytes":123,)"
            R"("fileCount":4,"direction":"both","excludes":null,"propagateDeletes":true,"createdUnix":1700000000})");

  // Without a pair id the receiver resets, and the sender reports an error instead of an answer.
  req.pair_id.clear();
  EXPECT_TRUE(mac.sync.send_share_request(base::Context::background(), pc.peer.id, req)) << "reset, no answer";

  // A device that answers "done".
  pc.peer.host->set_handler(std::string(kSyncProtocol), [](const base::Context&, Stream& s) {
    base::json j;
    (void)read_json(s, j);
    (void)write_json(s, sync_ctl_json(sync_ctl(kSyncDone)));
    s.close();
  });
  auto e = mac.sync.send_share_result(base::Context::background(), pc.peer.id, "p9", true, "", "", "");
  EXPECT_EQ(e.message(), "unexpected ack \"done\"");
}

TEST(SyncLocks, RecordedFromThePairsPeerFor90Seconds) {
  Dev pc("pc"), mac("mac"), other("other");
  join(pc, mac);
  join(pc, other);
  pc.pair_with(mac, true, true);
  std::vector<std::vector<LockView>> changes;
  pc.sync.set_on_lock_change([&](const std::string&, const std::vector<LockView>& v) { changes.push_back(v); });

  // Both locks are acknowledged, so both sends succeed. The first comes from a device that is not
  // the pair's peer and the second names an unregistered pair, so neither is recorded.
  EXPECT_FALSE(other.sync.send_lock(pc.peer.id, "p1", "a.txt", "Eve", true));
  EXPECT_FALSE(mac.sync.send_lock(pc.peer.id, "p2", "a.txt", "Anna", true));
  EXPECT_TRUE(changes.empty()) << "foreign device, unregistered pair";

  EXPECT_FALSE(mac.sync.send_lock(pc.peer.id, "p1", "a.txt", "Anna", true));
  const std::vector<LockView> held{{"a.txt", "Anna", kStart}};
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], held);
  // Freshness is inclusive: after 90 s the lock still counts, and after 91 s locked_set drops it.
  pc.clock->advance(90s);
  EXPECT_EQ(pc.sync.locked_set("p1"), held);
  pc.clock->advance(1s);
  EXPECT_TRUE(pc.sync.locked_set("p1").empty());

  // The clock is set back so the lock would be fresh again. An empty set afterwards shows the
  // release removed it, not age.
  pc.clock->set(base::SysTime(std::chrono::seconds(kStart)));
  EXPECT_FALSE(mac.sync.send_lock(pc.peer.id, "p1", "a.txt", "Anna", false));
  EXPECT_TRUE(pc.sync.locked_set("p1").empty()) << "released";
}

TEST(SyncUpdates, NoticeFromPairedDevicesOnly) {
  Dev pc("pc"), mac("mac");
  join(pc, mac);
  // Each notice arrives on its own stream's thread, so the wait goes through cv and the results
  // are sorted before comparing.
  std::mutex mu;  // the notices arrive on the streams' own threads, in either order
  std::condition_variable cv;
  std::vector<UpdateNotice> got;
  pc.sync.set_on_update_notice([&](const UpdateNotice& n) {
    std::lock_guard lk(mu);
    got.push_back(n);
    cv.notify_all();
  });

  // A paused peer still gets its notices through, because the update handler does not consult
  // pauses.
  pc.peer.state.set_peer_paused(mac.peer.id, true);  // pauses don't count here
  EXPECT_FALSE(mac.sync.send_update_notice(base::Context::background(), pc.peer.id, {"2.0.0", "", "", ""}));
  // Empty fields are left out of the notice's JSON.
  EXPECT_EQ(base::dump_json(update_notice_json({"2.0.0", "", "", ""})), R"({"latest":"2.0.0"})");
  {
    Raw r(mac, pc, kUpdateProtocol);
    r.frame({{"latest", "2.1"}, {"current", "1.0"}, {"notes", "n"}, {"url", "https://example.org/u"}});
    EXPECT_EQ(r.reply(), "eof") << "no answer";
  }
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 30s, [&] { return got.size() >= 2; });
  }
  pc.peer.host->close();
  std::sort(got.begin(), got.end(), [](const UpdateNotice& a, const UpdateNotice& b) { return a.latest < b.latest; });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (UpdateNotice{"2.0.0", "", "", ""}));
  EXPECT_EQ(got[1], (UpdateNotice{"2.1", "1.0", "n", "https://example.org/u"}));
}

TEST(SyncUpdates, UnpairedDeviceClosedUnread) {
  Dev pc("pc"), mac("mac");
  // Only mac pins pc. pc sees mac as unpaired and closes the stream without reading, which mac
  // reads as "eof", not a reset.
  FakeHost::link(*pc.peer.host, *mac.peer.host);
  mac.peer.trust.pin(pc.peer.id, "pc");
  bool called = false;
  pc.sync.set_on_update_notice([&](const UpdateNotice&) { called = true; });
  Raw r(mac, pc, kUpdateProtocol);
  EXPECT_EQ(r.reply(), "eof") << "a close, not a reset";
  // Closing joins the handler, so the callback cannot run after `called` is checked.
  pc.peer.host->close();
  EXPECT_FALSE(called);
}

// ---- patterns

TEST(SyncPatterns, HiddenOrExcluded) {
  // Each rel is split on "/" or "\\". Patterns are matched against each element on its own, so
  // "a/b" never matches across a separator.
  struct Case {
    const char* rel;
    std::vector<std::string> patterns;
    bool out;
  };
  const std::vector<Case> cases = {
      {"a/b.txt", {}, false},
      {"a/.b/c", {}, true},
      {"a\\.git\\c", {}, true},
      {"x.conflict-mac-20240101-000000.txt", {}, true},
      {"x.conflict.txt", {}, false},
      {"a/b.tmp", {"*.tmp"}, true},
      {"a.tmp/b", {"*.tmp"}, true},
      {"ab.txt", {"a?.txt"}, true},
      {"abc.txt", {"a?.txt"}, false},
      {"é.txt", {"?.txt"}, true},
      {"log7", {"log[0-9]"}, true},
      {"logx", {"log[!0-9]"}, true},
      {"log7", {"log[^0-9]"}, false},
      {"a/b", {"a/b"}, false},  // elements are matched one by one
      {"[x", {"[x"}, false},    // a malformed pattern matches nothing
  };
  for (const auto& c : cases) EXPECT_EQ(is_hidden_or_excluded(c.rel, c.patterns), c.out) << c.rel;
}

}  // namespace
}  // namespace tarnel
