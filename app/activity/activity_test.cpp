/*
 * Checks the activity store and its text helpers: table tests pin describe_clip and uptime_text,
 * exact JSON pins the encoding, and ActivityRig-based tests cover the event cap and push count,
 * connection-change detection including two concurrent calls, sample spacing and aging, and load's
 * trimming and handling of damaged files. Rig clocks start at kNow and only move through advance,
 * so every expected time is kNow plus a known offset.
 */
#include "app/activity/activity.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/activity/test_activity.h"
#include "app/model/test_held_list.h"
#include "base/statefile.h"

namespace tarnel::app {
namespace {

using namespace std::chrono_literals;
using base::json;
using test::ActivityRig;
using test::kNow;
using test::paired;

// Builds a text clipboard item whose kind is "text".
ClipboardItem text_item(std::string text) {
  ClipboardItem it;
  it.kind = "text";
  it.text = std::move(text);
  return it;
}

// Builds a files item with one ClipFile per name, keeping the order given.
ClipboardItem files_item(std::vector<std::string> names) {
  ClipboardItem it;
  it.kind = "files";
  for (auto& n : names) {
    ClipFile f;
    f.name = std::move(n);
    it.files.push_back(std::move(f));
  }
  return it;
}

// Repeats s n times, so a multibyte character can fill a known number of bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(DescribeClip, Table) {
  ClipboardItem image;
  image.kind = "image";
  // The cases cover trimming, a blank or empty text, exactly 48 and 49 bytes, cuts through two-
  // and three-byte characters, file lists of 0, 1, 3 and 4 names, and an image.
  const struct {
    ClipboardItem item;
    std::string want;
  } cases[] = {
      {text_item("  hello \n\t"), "“hello”"},
      {text_item(" \n\t "), "text"},
      {text_item(""), "text"},
      {text_item(std::string(48, 'a')), "“" + std::string(48, 'a') + "”"},
      {text_item(std::string(49, 'a')), "“" + std::string(48, 'a') + "…”"},
      // 60 two-byte characters: 24 fit in 48 bytes.
      {text_item(repeat("é", 60)), "“" + repeat("é", 24) + "…”"},
      // The 48th byte falls inside a three-byte character: cut before it.
      {text_item(std::string(46, 'a') + "€€"), "“" + std::string(46, 'a') + "…”"},
      {files_item({}), "files"},
      {files_item({"a.txt"}), "a.txt"},
      {files_item({"a.txt", "b.txt", "c"}), "a.txt, b.txt, c"},
      {files_item({"a.txt", "b", "c", "d"}), "a.txt and 3 more"},
      {image, "an image"},
  };
  // On failure the item's text is printed with the mismatch.
  for (const auto& c : cases) EXPECT_EQ(describe_clip(c.item), c.want) << c.item.text;
}

TEST(Uptime, Table) {
  const struct {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0s, "0s"},          {-5s, "0s"},          {59s, "59s"},          {59600ms, "1m 0s"},
      {59499ms, "59s"},    {61s, "1m 1s"},       {3599s, "59m 59s"},    {3600s, "1h 0m"},
      {3599600ms, "1h 0m"}, {90061s, "25h 1m"},
  };
  for (const auto& c : cases) EXPECT_EQ(uptime_text(c.d), c.want) << c.d.count();
}

TEST(ActivityEvents, JsonKeysInOrderWithOmissions) {
  // Comparing exact text pins the key order and the compact form as well as which keys are left
  // out.
  EXPECT_EQ(base::dump_json(event_json({5, "paused", "", "", "Paused", "", 0})),
            R"({"time":5,"kind":"paused","peer":"","name":"","text":"Paused"})");
  EXPECT_EQ(base::dump_json(event_json({5, "sent", "", "", "Sent x", "files", 2})),
            R"({"time":5,"kind":"sent","peer":"","name":"","text":"Sent x","category":"files","fileCount":2})");
  EXPECT_EQ(encode_activity({}, {}), R"({"events":null,"hist":{}})");
}

TEST(ActivityEvents, KeepsTheLastFiveThousandNewestFirstAndPushesEach) {
  ActivityRig r;
  // Event 0 is stamped kNow and the clock then moves 10 s, so dropping the three oldest removes
  // the only kNow event and history_start becomes kNow + 10.
  for (int i = 0; i < 5003; ++i) {
    r.store->log_event("paused", "", "", std::to_string(i));
    if (i == 0) r.clock->advance(10s);
  }
  auto ev = r.store->recent_events();
  ASSERT_EQ(ev.size(), 5000u);
  EXPECT_EQ(ev.front().text, "5002");
  EXPECT_EQ(ev.back().text, "3");
  EXPECT_EQ(ev.front().time, kNow + 10);
  // The push runs once per logged event, counting the three that were later dropped.
  EXPECT_EQ(r.push_count(), 5003);
  EXPECT_EQ(r.store->history_start(), kNow + 10);
}

TEST(ActivityConnections, EventsOnlyForChangedLinks) {
  ActivityRig r;
  const auto a = test::new_peer(), b = test::new_peer();
  // The first check records every device already connected, in list order.
  r.set_devices({paired(a, "Mac A", true), paired(b, "Mac B", true)});
  // A push reads the events: it runs with the activity lock released.
  r.store->set_push_state([&] { (void)r.store->recent_events(); });
  r.store->note_connection_changes();
  auto ev = r.store->recent_events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1], (ActivityEvent{kNow, "connected", a.to_string(), "Mac A", "Connected", "", 0}));
  EXPECT_EQ(ev[0].peer, b.to_string());

  // Nothing changed; then B left and came back between two checks: nothing.
  r.store->note_connection_changes();
  // The list flips twice between checks, but only the list at the time of a call is compared, so
  // no event is recorded.
  r.set_devices({paired(a, "Mac A", true), paired(b, "Mac B", false)});
  r.set_devices({paired(a, "Mac A", true), paired(b, "Mac B", true)});
  r.store->note_connection_changes();
  EXPECT_EQ(r.store->recent_events().size(), 2u);

  // A leaves; a forgotten B (gone from the list) tells nothing.
  r.set_devices({paired(a, "Mac A", false)});
  // B, missing from the list, is simply dropped from the connected set, so only A's disconnection
  // adds an event.
  r.store->note_connection_changes();
  ev = r.store->recent_events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0], (ActivityEvent{kNow, "disconnected", a.to_string(), "Mac A", "Disconnected", "", 0}));
}

// Two connection changes at once: the first reads the list while Mac A is
// connected and is held back; the second reads it after A left. The older
// list must not be written last (A shown connected although it is gone).
TEST(ActivityConnections, TwoChangesAtOnceTakeTurns) {
  ActivityRig r;
  const auto a = test::new_peer();
  test::HeldList list;
  list.devices = {paired(a, "Mac A", true)};
  ActivityOptions o;
  o.state_dir = r.dir;
  o.clock = r.clock;
  o.list_paired = [&] { return list.read(); };
  Activity store(std::move(o));
  store.note_connection_changes();  // A connected

  list.hold_next_read();
  std::thread first([&] { store.note_connection_changes(); });
  list.set_once_held({paired(a, "Mac A", false)});
  std::thread second([&] {
    store.note_connection_changes();
    list.release();
  });
  first.join();
  second.join();
  auto ev = store.recent_events();
  // One "connected" and one "disconnected" event show that the calls took turns and the newer list
  // was compared last.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, "disconnected");
  // What it noted is the list as it is: nothing more to tell.
  store.note_connection_changes();
  EXPECT_EQ(store.recent_events().size(), 2u);
}

TEST(ActivitySamples, ThirtySecondsApartPerConnectedDeviceForThirtyDays) {
  ActivityRig r;
  const auto a = test::new_peer(), b = test::new_peer();
  const std::vector<PairedDevice> devs = {paired(a, "A", true, 10, 20), paired(b, "B", false, 1, 1)};
  // The first round is taken at once because no sample time is set yet.
  r.store->sample_throughput(devs, 100, 200);  // the first one at once
  r.clock->advance(29s);
  r.store->sample_throughput(devs, 1, 1);  // too soon
  r.clock->advance(1s);
  r.store->sample_throughput(devs, 300, 400);
  EXPECT_EQ(r.store->activity_history("all", 0, kNow + 100),
            (std::vector<HistSample>{{kNow, 100, 200}, {kNow + 30, 300, 400}}));
  // Device A's series records its own rates (10 and 20) each round, not the host's.
  EXPECT_EQ(r.store->activity_history(a.to_string(), 0, kNow + 100),
            (std::vector<HistSample>{{kNow, 10, 20}, {kNow + 30, 10, 20}}));
  // B was never connected, so it has no series.
  EXPECT_TRUE(r.store->activity_history(b.to_string(), 0, kNow + 100).empty());

  // Both bounds count; inverted bounds and unknown keys give nothing.
  EXPECT_EQ(r.store->activity_history("all", kNow + 30, kNow + 30).size(), 1u);
  EXPECT_TRUE(r.store->activity_history("all", kNow + 100, 0).empty());
  EXPECT_TRUE(r.store->activity_history("nobody", 0, kNow + 100).empty());

  // Exactly thirty days after the second round the first has aged out.
  r.clock->advance(std::chrono::seconds(kActivityKeepSeconds));
  r.store->sample_throughput(devs, 5, 5);
  auto all = r.store->activity_history("all", 0, INT64_MAX);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].t, kNow + 30);
  EXPECT_EQ(r.store->history_start(), kNow + 30);
}

TEST(ActivityFile, LoadKeepsTheRecentAndTheLastFiveThousand) {
  ActivityRig r;
  // old is one second before the cutoff and recent sits exactly on it.
  const int64_t old = kNow - kActivityKeepSeconds - 1, recent = kNow - kActivityKeepSeconds;
  std::vector<ActivityEvent> events;
  events.push_back({old, "paused", "", "", "too old", "", 0});
  for (int i = 0; i < 6000; ++i) events.push_back({recent + i, "resumed", "", "", std::to_string(i), "", 0});
  HistSeries hist;
  hist["all"] = {{old, 1, 1}, {recent, 2, 2}};
  hist["12D3KooWold"] = {{old, 1, 1}};
  test::write_text(r.file(), encode_activity(events, hist));
  ASSERT_FALSE(r.store->load());

  auto ev = r.store->recent_events();
  ASSERT_EQ(ev.size(), 5000u);
  // The old event goes by age, then the 1,000 oldest of the 6,000 recent ones by the cap, which
  // leaves texts 1000 to 5999.
  EXPECT_EQ(ev.back().text, "1000");
  EXPECT_EQ(ev.front().text, "5999");
  EXPECT_EQ(r.store->activity_history("all", 0, INT64_MAX), (std::vector<HistSample>{{recent, 2, 2}}));
  EXPECT_TRUE(r.store->activity_history("12D3KooWold", 0, INT64_MAX).empty());
  EXPECT_EQ(r.store->history_start(), recent);

  // Saved again only when forced or changed: the emptied series is gone.
  ASSERT_FALSE(r.store->persist());
  EXPECT_EQ(test::read_text(r.file()), encode_activity(events, hist));
  // A forced save writes the trimmed history: 5,000 events and one series.
  ASSERT_FALSE(r.store->persist(true));
  auto back = decode_activity(test::read_text(r.file()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->events.size(), 5000u);
  EXPECT_EQ(back->hist.size(), 1u);
}

TEST(ActivityFile, BadFilesStartEmptyAndAreKeptAside) {
  const std::string whole = encode_activity({{kNow, "paused", "", "", "p", "", 0}}, {});
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"truncated", whole.substr(0, whole.size() / 2)},
      {"events not a list", R"({"events":{"a":1}})"},
      {"a sample's rate a text", R"({"events":null,"hist":{"all":[{"t":1,"i":"x","o":0}]}})"},
      {"an event's time a text", R"({"events":[{"time":"now"}]})"},
  };
  // Each case gets a fresh rig so one damaged file cannot affect the next.
  for (const auto& c : cases) {
    ActivityRig r;
    test::write_text(r.file(), c.text);
    auto err = r.store->load();
    EXPECT_TRUE(base::is(err, errActivityDamaged)) << c.what << ": " << err.message();
    EXPECT_NE(err.message().find("kept it as activity.json.damaged"), std::string::npos) << err.message();
    // The file is moved, not copied: its bytes reappear under the damaged name and the original
    // path is gone.
    EXPECT_EQ(test::read_text(r.dir / "activity.json.damaged"), c.text) << c.what;
    EXPECT_FALSE(std::filesystem::exists(r.file())) << c.what;
    EXPECT_TRUE(r.store->recent_events().empty()) << c.what;
    EXPECT_EQ(r.store->history_start(), 0);
  }
  // Missing, and empty of everything: no report, no history.
  ActivityRig r;
  EXPECT_FALSE(r.store->load());
  test::write_text(r.file(), R"({"events":null,"hist":{"all":null}})");
  // A null series decodes to nothing, so the history stays empty and no error is reported.
  EXPECT_FALSE(r.store->load());
  EXPECT_EQ(r.store->history_start(), 0);
}

}  // namespace
}  // namespace tarnel::app
