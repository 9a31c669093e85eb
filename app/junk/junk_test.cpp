/*
 * Exercises the scrap store through a JunkRig, which supplies the store, a clock the tests move by
 * hand, a timer count, a change counter and a reopen() that loads the store again from its state
 * folder. The store cases cover duplicate signatures, the item cap, expiry, file previews and
 * thumbnails, deletion limited to the payload folder, shadow pulls, transfer marks and their
 * timers, the saved JSON and damaged files. The last tests check the free helpers for previews,
 * image names and thumbnails. The store lists items newest first throughout.
 */
#include "app/junk/junk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/junk/test_junk.h"
#include "app/platform/image_codec.h"
#include "base/encoding.h"
#include "base/statefile.h"

namespace tarnel::app {
namespace {

namespace fs = std::filesystem;
using test::JunkRig;

// Joins origin and text as "origin|text" for each item, in the store's newest-first order, so one
// EXPECT_EQ checks order, origin and the exact text together.
std::vector<std::string> texts(const JunkStore& s) {
  std::vector<std::string> out;
  for (const auto& it : s.items()) out.push_back(it.origin + "|" + it.text);
  return out;
}

// A text is dropped only when its signature (origin plus text) equals the last one added, so "A B
// A" keeps both A's. The same text from another origin is new, clear() forgets the last signature,
// and blank text (Unicode white space included) adds nothing. Kept text is not trimmed.
TEST(JunkStore, DuplicateTextsFollowTheLastSignature) {
  struct Step {
    std::string origin, text;  // text "CLEAR" clears
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> want;  // newest first
  } cases[] = {
      {"twice in a row", {{"This PC", "A"}, {"This PC", "A"}}, {"This PC|A"}},
      {"A B A", {{"This PC", "A"}, {"This PC", "B"}, {"This PC", "A"}}, {"This PC|A", "This PC|B", "This PC|A"}},
      {"again after clear", {{"This PC", "A"}, {"", "CLEAR"}, {"This PC", "A"}}, {"This PC|A"}},
      {"origin in the signature", {{"This PC", "A"}, {"Mac", "A"}}, {"Mac|A", "This PC|A"}},
      {"blank text ignored", {{"This PC", " \t\r\n"}, {"This PC", ""}}, {}},
      // Two ideographic spaces, a no-break space, a line separator.
      {"Unicode white space ignored", {{"This PC", "\u3000\u3000"}, {"Mac", "\u00a0\u2028 "}}, {}},
      {"kept as copied", {{"This PC", "  x  "}}, {"This PC|  x  "}},
  };
  // Each case gets a fresh rig so no signature carries over from the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JunkRig rig;
    for (const auto& s : c.steps) {
      if (s.text == "CLEAR")
        rig.store->clear();
      else
        rig.store->add_text(s.origin, s.text, 24);
    }
    EXPECT_EQ(texts(*rig.store), c.want);
  }
}

// Images and texts share one last signature: the same PNG twice gives an empty id the second time,
// but after a text in between it is taken again, leaving 3 items. The payload is written as an
// "img-" file directly in the store's folder.
TEST(JunkStore, ImageSignatureSharesTheLastOne) {
  JunkRig rig;
  const auto png = test::test_png(4, 3);
  EXPECT_FALSE(rig.store->add_image_png(kThisPC.data(), png, 24).empty());
  EXPECT_TRUE(rig.store->add_image_png(kThisPC.data(), png, 24).empty());
  EXPECT_FALSE(rig.store->add_text(kThisPC.data(), "t", 24).empty());
  const std::string id = rig.store->add_image_png(kThisPC.data(), png, 24);
  ASSERT_FALSE(id.empty());
  auto it = *rig.store->get(id);
  EXPECT_EQ(it.preview, "Image");
  EXPECT_EQ(fs::path(it.path).parent_path(), rig.store->dir());
  EXPECT_EQ(fs::path(it.path).filename().string().substr(0, 4), "img-");
  EXPECT_EQ(*base::read_file(it.path), png);
  EXPECT_EQ(rig.store->items().size(), 3u);
}

// The cap is 200 items: the image plus 199 texts fill it exactly. The 201st add pushes out the
// image and deletes its file, which leaves "t0" as the oldest.
TEST(JunkStore, TheCapPushesOutTheOldestAndItsPayload) {
  JunkRig rig;
  const std::string first = rig.store->add_image_png("Mac", test::test_png(2, 2), 0);
  const fs::path file = rig.store->get(first)->path;
  ASSERT_TRUE(fs::exists(file));
  for (int i = 0; i < 199; ++i) rig.store->add_text("Mac", "t" + std::to_string(i), 0);
  EXPECT_EQ(rig.store->items().size(), 200u);
  EXPECT_TRUE(fs::exists(file));
  rig.store->add_text("Mac", "last", 0);
  EXPECT_EQ(rig.store->items().size(), 200u);
  EXPECT_FALSE(rig.store->get(first));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(rig.store->items().back().text, "t0");
}

// A 24-hour lifetime gives expires = when + 24 × 3600 = when + 86400, and a lifetime of 0 gives
// expires 0 and never expires. Rows come newest first, so row 1 is the files scrap. At 86399 s
// both are still there. One second later it is gone together with its folder inside the store's
// directory.
TEST(JunkStore, ExpiryAtTheLifetimeOnTheClock) {
  JunkRig rig;
  const fs::path folder = rig.store->dir() / "local-x";
  test::write_file(folder / "a.txt", "a");
  const std::string day = rig.store->add_files(kThisPC.data(), folder, {"a.txt"}, 24);
  const std::string forever = rig.store->add_text("Mac", "kept", 0);
  const int64_t t = rig.store->get(day)->when;
  auto rows = rig.store->snapshot();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].expires, t + 86400);
  EXPECT_EQ(rows[0].expires, 0);
  rig.clock->advance(std::chrono::seconds(86399));
  EXPECT_EQ(rig.store->snapshot().size(), 2u);
  rig.clock->advance(std::chrono::seconds(1));
  rows = rig.store->snapshot();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, forever);
  EXPECT_FALSE(fs::exists(folder));
  rig.clock->advance(std::chrono::hours(24 * 365 * 10));
  EXPECT_EQ(rig.store->snapshot().size(), 1u);
  // Expired scraps found at loading are dropped too.
  rig.store->add_text("Mac", "short", 1);
  // Two hours against a one-hour lifetime, with no snapshot before reopen(), so only loading can
  // drop it.
  rig.clock->advance(std::chrono::hours(2));
  rig.reopen();
  EXPECT_EQ(texts(*rig.store), std::vector<std::string>{"Mac|kept"});
}

// Up to four names are joined with ", " and five or more become "N items". The folder "none"
// doesn't exist, so no thumbnail can be made. An empty name list adds nothing and gives an empty
// id.
TEST(JunkStore, FilesPreviewAndThumbnail) {
  struct Case {
    std::vector<std::string> names;
    const char* want;
  } cases[] = {
      {{"a", "b", "c", "d", "e"}, "5 items"},
      {{"a", "b", "c", "d"}, "a, b, c, d"},
      {{"only"}, "only"},
  };
  JunkRig rig;
  for (const auto& c : cases) {
    const std::string id = rig.store->add_files(kThisPC.data(), rig.state / "none", c.names, 24);
    EXPECT_EQ(rig.store->get(id)->preview, c.want);
    EXPECT_EQ(rig.store->get(id)->thumb, "");
  }
  EXPECT_TRUE(rig.store->add_files(kThisPC.data(), rig.state, {}, 24).empty());
  // The thumbnail is the first image name that renders: a .webp and a broken
  // .png are passed over.
  const fs::path folder = rig.state / "f";
  test::write_file(folder / "a.webp", "RIFF");
  test::write_file(folder / "b.png", "not a png");
  const auto png = test::test_png(3, 2);
  test::write_file(folder / "c.PNG", base::as_text(png));
  // "x.txt" is not an image name at all, and "c.PNG" counts despite its upper-case extension.
  const std::string id = rig.store->add_files(kThisPC.data(), folder, {"x.txt", "a.webp", "b.png", "c.PNG"}, 24);
  EXPECT_EQ(rig.store->get(id)->thumb, thumb_data_uri(png));
  EXPECT_FALSE(rig.store->get(id)->thumb.empty());
}

// With every decoder busy an image or files scrap is added at once without
// its thumbnail, which comes on the store's thread once a decoder is free
// and is saved.
TEST(JunkStore, ThumbnailsWaitingForADecoderComeAfterTheScrap) {
  JunkRig rig;
  const auto png = test::test_png(3, 2);
  const fs::path folder = rig.state / "f";
  test::write_file(folder / "a.png", "not a png");
  test::write_file(folder / "b.png", base::as_text(png));
  std::string image_id, files_id;
  int changes_before = 0;
  {
    // Holding kMaxDecodes DecodePlace objects fills every decoder place until the closing brace,
    // so both thumbnails must wait.
    std::vector<std::unique_ptr<platform::DecodePlace>> busy;
    for (int i = 0; i < platform::kMaxDecodes; ++i) busy.push_back(std::make_unique<platform::DecodePlace>());
    image_id = rig.store->add_image_png("Mac", png, 24);
    files_id = rig.store->add_files("Mac", folder, {"a.png", "b.png"}, 24);
    ASSERT_FALSE(image_id.empty());
    EXPECT_EQ(rig.store->get(image_id)->thumb, "");
    EXPECT_EQ(rig.store->get(files_id)->thumb, "");
    // Read while the places are still held, so the two later thumbnail saves are counted from
    // here.
    changes_before = *rig.changes;
  }
  const std::string want = thumb_data_uri(png);
  ASSERT_FALSE(want.empty());
  // Each thumbnail is saved, then the change hook runs.
  for (int i = 0; i < 1000 && *rig.changes < changes_before + 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above waits at most 1000 × 10 ms = 10 s. Exactly two more change calls are expected,
  // one for each thumbnail. The files scrap's thumbnail comes from "b.png", after the broken
  // "a.png".
  EXPECT_EQ(*rig.changes, changes_before + 2);
  EXPECT_EQ(rig.store->get(image_id)->thumb, want);
  EXPECT_EQ(rig.store->get(files_id)->thumb, want);
  // After reopen the thumbnails are still there, so they were written to the saved file as well as
  // kept in memory.
  rig.reopen();
  EXPECT_EQ(rig.store->get(image_id)->thumb, want);
  EXPECT_EQ(rig.store->get(files_id)->thumb, want);
}

// Removing a files scrap deletes its folder only when that folder lies strictly inside the store's
// directory. The received folder, a sibling whose name merely begins with the directory's name,
// the directory itself and a path climbing out through ".." all survive. Only d's folder goes.
TEST(JunkStore, RemoveAndClearDeleteOnlyInsideThePayloadFolder) {
  JunkRig rig;
  const fs::path pulled = rig.state / "tarnel-received" / "pulled";
  test::write_file(pulled / "big.bin", "x");
  const fs::path sibling = rig.state / "junk2";  // begins with the folder's name
  test::write_file(sibling / "keep.txt", "x");
  const fs::path own = rig.store->dir() / "from-Mac-1";
  test::write_file(own / "f.txt", "x");
  const std::string a = rig.store->add_files("Mac", pulled, {"big.bin"}, 0);
  const std::string b = rig.store->add_files("Mac", sibling, {"keep.txt"}, 0);
  const std::string c = rig.store->add_files("Mac", rig.store->dir(), {"x"}, 0);
  const std::string d = rig.store->add_files("Mac", own, {"f.txt"}, 0);
  const std::string e = rig.store->add_files("Mac", rig.store->dir() / "from-Mac-1" / ".." / "..", {"x"}, 0);
  const int before = *rig.changes;
  for (const auto& id : {a, b, c, e}) rig.store->remove(id);
  EXPECT_TRUE(fs::exists(pulled / "big.bin"));
  EXPECT_TRUE(fs::exists(sibling / "keep.txt"));
  EXPECT_TRUE(fs::exists(own / "f.txt"));
  EXPECT_TRUE(fs::is_directory(rig.store->dir()));
  rig.store->remove(d);
  EXPECT_FALSE(fs::exists(own));
  rig.store->remove("no-such-id");
  // Six remove calls, counting the unknown id, and each one runs the change hook once.
  EXPECT_EQ(*rig.changes, before + 6);
  EXPECT_TRUE(rig.store->items().empty());
}

// A shadow is a file offered by a peer and not fetched yet, and it needs both a peer and an offer
// id. begin_pull hands out the pull once; setting the state back to "shadow" allows it again.
// complete_shadow turns the shadow into a sent files scrap in the received file's folder and keeps
// the peer.
TEST(JunkStore, ShadowsPullOnceAndComplete) {
  JunkRig rig;
  const std::string id = rig.store->add_shadow("Mac", "12D3peer", "offer1", "big.iso", 5'000'000'000, false, 24);
  EXPECT_TRUE(rig.store->add_shadow("Mac", "", "offer1", "x", 1, false, 24).empty());
  EXPECT_TRUE(rig.store->add_shadow("Mac", "p", "", "x", 1, false, 24).empty());
  EXPECT_EQ(rig.store->get(id)->xfer, "shadow");
  auto first = rig.store->begin_pull(id);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->shadow_id, "offer1");
  EXPECT_FALSE(rig.store->begin_pull(id)) << "a second click during the fetch";
  rig.store->set_shadow_state(id, "shadow");  // the fetch failed
  EXPECT_TRUE(rig.store->begin_pull(id));
  const fs::path got = rig.state / "tarnel-received" / "pulled" / "big (2).iso";
  test::write_file(got, "x");
  rig.store->complete_shadow(id, got);
  auto it = *rig.store->get(id);
  EXPECT_EQ(it.xfer, "sent");
  EXPECT_EQ(it.shadow_id, "");
  EXPECT_EQ(it.shadow_peer, "12D3peer");
  EXPECT_EQ(fs::path(it.path), got.parent_path());
  EXPECT_EQ(it.names, std::vector<std::string>{"big (2).iso"});
  EXPECT_EQ(it.preview, "big (2).iso");
  EXPECT_FALSE(rig.store->begin_pull(id)) << "no longer a shadow";
  // Unlike the outgoing "sent" below, this mark has no timer clearing it.
  rig.advance(std::chrono::seconds(10));
  EXPECT_EQ(rig.store->get(id)->xfer, "sent");
  rig.store->remove(id);
  // The pulled file lies outside the store's directory, so removing the scrap leaves it.
  EXPECT_TRUE(fs::exists(got));
}

TEST(JunkStore, TransferMarks) {
  JunkRig rig;
  const fs::path f = rig.store->dir() / "local-1";
  rig.store->add_text(kThisPC.data(), "text never marked", 0);
  const std::string older = rig.store->add_files(kThisPC.data(), f, {"a"}, 0);
  // Same second as "older", so the tie goes to the one nearer the front.
  const std::string newer = rig.store->add_files(kThisPC.data(), f, {"b"}, 0);  // the same second
  const std::string shadow = rig.store->add_shadow("Mac", "p", "o", "big", 1, false, 0);
  const std::string got = rig.store->add_text("Mac", "from the Mac", 0);
  // Outgoing: the newest of this PC's files and images; among equal times
  // the one nearer the front.
  int n = *rig.changes;
  // Marks only the newest of this PC's files and images; the text is passed over.
  rig.store->set_send_xfer("sending");
  EXPECT_EQ(rig.store->get(newer)->xfer, "sending");
  EXPECT_EQ(rig.store->get(older)->xfer, "");
  EXPECT_EQ(*rig.changes, n + 1);
  rig.store->set_send_xfer("sending");
  EXPECT_EQ(*rig.changes, n + 1) << "no change, no call";
  // "sending" has no timer, so time alone doesn't clear it.
  rig.advance(std::chrono::seconds(5));
  EXPECT_EQ(rig.store->get(newer)->xfer, "sending") << "sending stays until the next event";
  rig.store->set_send_xfer("sent");
  EXPECT_EQ(rig.store->get(newer)->xfer, "sent");
  // "sent" is cleared after exactly 3000 ms, and clearing it counts as one change.
  rig.advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(rig.store->get(newer)->xfer, "sent");
  n = *rig.changes;
  rig.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(rig.store->get(newer)->xfer, "");
  EXPECT_EQ(*rig.changes, n + 1);
  // A "failed" turned "sending" before its timer keeps "sending".
  rig.store->set_send_xfer("failed");
  rig.store->set_send_xfer("sending");
  rig.advance(std::chrono::seconds(3));
  EXPECT_EQ(rig.store->get(newer)->xfer, "sending");
  // Incoming: the shadow is passed over, whatever its time.
  rig.store->mark_received();
  EXPECT_EQ(rig.store->get(got)->xfer, "sent");
  EXPECT_EQ(rig.store->get(shadow)->xfer, "shadow");
  rig.store->remove(got);
  // With "got" removed no other received scrap is left, so nothing is marked and no timer touches
  // the shadow.
  rig.store->mark_received();
  EXPECT_EQ(rig.store->get(shadow)->xfer, "shadow");
  rig.advance(std::chrono::seconds(3));
  EXPECT_EQ(rig.store->get(shadow)->xfer, "shadow");
  // Closing cancels the timers still waiting.
  rig.store->set_send_xfer("sent");
  // Each "sent" mark arms one timer, and close() cancels any timer still waiting.
  EXPECT_EQ(rig.timers->waiting(), 1u);
  rig.store->close();
  EXPECT_EQ(rig.timers->waiting(), 0u);
}

// Checks the saved JSON byte for byte. Items are newest first with two-space indents, and "when"
// is in seconds on the rig's clock, which starts at 1700000000. Each kind writes only its own
// fields, and "xfer" is not saved.
TEST(JunkStore, GoldenFileAndReload) {
  JunkRig rig;
  rig.store->add_text(kThisPC.data(), "hello\nworld", 24);
  rig.clock->advance(std::chrono::seconds(5));
  const std::string sh = rig.store->add_shadow("My Mac", "12D3KooWpeer", "off-1", "movie.mov", 123, true, 0);
  auto items = rig.store->items();
  ASSERT_EQ(items.size(), 2u);
  const std::string want = "[\n"
                           "  {\n"
                           "    \"id\": \"" + items[0].id + "\",\n"
                           "    \"kind\": \"files\",\n"
                           "    \"origin\": \"My Mac\",\n"
                           "    \"preview\": \"movie.mov\",\n"
                           "    \"names\": [\n"
                           "      \"movie.mov\"\n"
                           "    ],\n"
                           "    \"when\": 1700000005,\n"
                           "    \"ttlHours\": 0,\n"
                           "    \"shadowID\": \"off-1\",\n"
                           "    \"shadowPeer\": \"12D3KooWpeer\",\n"
                           "    \"shadowSize\": 123,\n"
                           "    \"shadowDir\": true\n"
                           "  },\n"
                           "  {\n"
                           "    \"id\": \"" + items[1].id + "\",\n"
                           "    \"kind\": \"text\",\n"
                           "    \"origin\": \"This PC\",\n"
                           "    \"text\": \"hello\\nworld\",\n"
                           "    \"preview\": \"hello world\",\n"
                           "    \"when\": 1700000000,\n"
                           "    \"ttlHours\": 24\n"
                           "  }\n"
                           "]";
  EXPECT_EQ(base::as_text(*base::read_file(rig.json())), want);
  EXPECT_EQ(items[0].id.size(), 12u);
  rig.reopen();
  EXPECT_FALSE(rig.store->damaged());
  auto back = rig.store->items();
  // The comparison includes xfer, so loading must set the shadow's "shadow" mark again.
  EXPECT_EQ(back, items) << "the shadow is marked again";
  EXPECT_EQ(back[0].xfer, "shadow");
  rig.store->clear();
  // An empty store saves as "null", which loads as empty and not as damage.
  EXPECT_EQ(base::as_text(*base::read_file(rig.json())), "null");
  rig.reopen();
  EXPECT_TRUE(rig.store->items().empty());
  EXPECT_FALSE(rig.store->damaged());
}

// A text above 64 KiB: whole in a file of the payload folder, its head (cut
// before a character the 64 KiB end falls in) in junk.json, which stays
// small; the whole read back only when asked for; the file goes with the
// scrap. Its signature still drops the same text sent twice.
TEST(JunkStore, ALongTextIsKeptWholeInAFileAndItsHeadInJunkJson) {
  JunkRig rig;
  std::string text = "a";
  while (text.size() < 3 * kTextHeadBytes) text += "é";  // byte 65,536 continues an "é"
  const std::string id = rig.store->add_text("Mac", text, 0);
  ASSERT_FALSE(id.empty());
  // The signature covers the whole text, not only its head.
  EXPECT_EQ(rig.store->add_text("Mac", text, 0), "") << "the same text again";
  const JunkItem it = *rig.store->get(id);
  EXPECT_EQ(it.text, text.substr(0, kTextHeadBytes - 1));
  ASSERT_FALSE(it.text_file.empty());
  EXPECT_EQ(fs::path(it.text_file).parent_path(), rig.store->dir());
  EXPECT_EQ(base::as_text(*base::read_file(it.text_file)), text);
  EXPECT_EQ(whole_text(it), text);
  EXPECT_EQ(it.preview, clip_preview(text));
  // junk.json holds only the head plus at most 1 KiB more.
  EXPECT_LT(fs::file_size(rig.json()), kTextHeadBytes + 1024);
  {
    auto saved = base::parse_json(base::as_text(*base::read_file(rig.json())));
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)[0]["textFile"], it.text_file);
    EXPECT_EQ((*saved)[0]["text"], it.text);
  }
  rig.reopen();
  EXPECT_EQ(rig.store->items(), std::vector<JunkItem>{it});
  // At the limit, and a scrap written without the file: as they always were.
  const std::string edge(kTextHeadBytes, 'x');
  const JunkItem at = *rig.store->get(rig.store->add_text("Mac", edge, 0));
  EXPECT_EQ(at.text, edge);
  EXPECT_EQ(at.text_file, "");
  EXPECT_EQ(whole_text(at), edge);
  // A file that can't be read gives the head.
  JunkItem lost = it;
  lost.text_file = (rig.store->dir() / "text-gone.txt").string();
  EXPECT_EQ(whole_text(lost), it.text);
  rig.store->remove(id);
  EXPECT_FALSE(fs::exists(it.text_file));
}

// Four damaged kinds: not JSON, an object where an array belongs, a field of the wrong type, and
// an array of non-objects. Each one loads as empty and reports errJunkDamaged. The bad file is
// kept as junk.json.damaged, and later saves don't overwrite it.
TEST(JunkStore, DamagedFileIsKeptAsideAndReported) {
  for (const char* text : {"{not json", "{\"a\":1}", "[{\"when\":\"x\"}]", "[3]"}) {
    SCOPED_TRACE(text);
    JunkRig rig;
    test::write_file(rig.json(), text);
    rig.reopen();
    EXPECT_TRUE(base::is(rig.store->damaged(), errJunkDamaged));
    EXPECT_NE(rig.store->damaged().message().find("junk.json is damaged"), std::string::npos);
    EXPECT_TRUE(rig.store->items().empty());
    EXPECT_EQ(base::as_text(*base::read_file(rig.state / "junk.json.damaged")), text);
    rig.store->add_text("Mac", "new", 0);
    EXPECT_EQ(base::as_text(*base::read_file(rig.state / "junk.json.damaged")), text);
  }
  // A missing junk.json is an empty store, not damage.
  JunkRig missing;
  EXPECT_FALSE(missing.store->damaged());
  EXPECT_FALSE(fs::exists(missing.state / "junk.json.damaged"));
}

// Every run of white space, Unicode ones included, becomes one space and the ends are trimmed. The
// clip is 200 characters, not bytes, plus "…". So 201 "é" (402 bytes) keep their first 400 bytes,
// which is 200 "é".
TEST(JunkText, Preview) {
  const std::string long_a(250, 'a');
  std::string long_u;
  for (int i = 0; i < 201; ++i) long_u += "é";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  one\n\ttwo\r\n  three  ", "one two three"},
      {"\u3000one\u00a0two\u2003\u2029three\u202f", "one two three"},
      {"", ""},
      {long_a, std::string(200, 'a') + "…"},
      {std::string(200, 'b'), std::string(200, 'b')},
      {long_u, long_u.substr(0, 400) + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_preview(c.in), c.want) << c.in;
}

// The extension is taken after the last dot of the last element, with either separator and in any
// case. "tiff" is not in the list.
TEST(JunkText, ImageNames) {
  for (const char* yes : {"a.png", "A.JPG", "x.jpeg", "g.Gif", "b.bmp", "w.webp", "dir.d/x.png", "c:\\p.q\\a.PNG"})
    EXPECT_TRUE(is_image_name(yes)) << yes;
  for (const char* no : {"png", "a.png.txt", "x.png/readme", "a.pn", "", "dir.png\\file", "a.tiff"})
    EXPECT_FALSE(is_image_name(no)) << no;
}

// The longer side is scaled down to 256 with the ratio kept: 1000×500 gives 256×128, and 10×2000
// gives 1×256 since 10 × 256 / 2000 = 1.28. Images no larger than 256 keep their size. Every
// failure gives an empty string.
TEST(JunkThumb, SizesAndFailures) {
  struct Case {
    int w, h, tw, th;
  } cases[] = {{1000, 500, 256, 128}, {300, 1, 256, 1}, {10, 2000, 1, 256}, {256, 100, 256, 100}, {5, 7, 5, 7}};
  for (const auto& c : cases) {
    const std::string uri = thumb_from_image(test::test_image(c.w, c.h));
    const std::string prefix = "data:image/png;base64,";
    ASSERT_EQ(uri.substr(0, prefix.size()), prefix);
    auto png = base::base64_std_decode(uri.substr(prefix.size()));
    ASSERT_TRUE(png);
    auto img = platform::decode_image(*png);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(img->height, c.th) << c.w << "x" << c.h;
  }
  EXPECT_EQ(thumb_from_image(platform::Image{}), "");
  EXPECT_EQ(thumb_data_uri(base::as_bytes(std::string_view("garbage"))), "");
  EXPECT_EQ(thumb_from_image_file("/no/such/file.png"), "");
}

}  // namespace
}  // namespace tarnel::app
