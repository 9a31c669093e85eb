// The frame's body in pieces: written from the item while it is sent, read
// while it arrives. Each body of the table, cut into pieces every way that
// matters, reads as the whole-body reader reads it.
#include "core/clipboard/clipframe.h"

#include <gtest/gtest.h>

#include "base/bytes.h"

namespace tarnel {
namespace {

ClipboardItem sample_files() {
  ClipboardItem item;
  item.kind = "files";
  item.files = {ClipFile{"a.txt", false, base::to_bytes("hi!"), "", 0}, ClipFile{"dir", true, base::to_bytes("PK\x03\x04z"), "", 0},
                ClipFile{"big.iso", false, {}, "3f2a", 734003200}};
  item.from = "Desk PC";
  item.corr_id = "0a1b2c3d4e5f";
  item.unix_time = -1765890000;
  return item;
}

// Reads body in pieces, cut at the given places.
base::Result<ClipboardItem> read_cut(std::string_view body, const std::vector<size_t>& cuts) {
  ClipFrameReader r(body.size());
  size_t at = 0;
  for (size_t c : cuts) {
    r.feed(body.substr(at, c - at));
    at = c;
  }
  r.feed(body.substr(at));
  return r.finish();
}

TEST(ClipFramePieces, AnySplitReadsAsTheWholeBody) {
  ClipboardItem image;
  image.kind = "image";
  image.data.resize(301);
  for (size_t i = 0; i < image.data.size(); ++i) image.data[i] = static_cast<uint8_t>(i * 37);
  image.from = "Studio Mac";
  std::string many = R"({"kind":"files","files":[)";
  for (int i = 0; i < 1025; ++i) many += i ? ",{}" : "{}";

  const std::vector<std::string> bodies = {
      encode_clip_item(image),
      encode_clip_item(sample_files()),
      R"({"kind":"text","text":"hello","unix":0})",
      // As Node writes it, and as it might: white space, escapes, other
      // orders, other spellings, unknown keys.
      R"({"unix":5,"cid":"c1","from":"Mac","data":"aGk=","kind":"image"})",
      R"({ "kind" : "text", "text" : "a\nb\u00e9\"" })",
      R"({"kind":"text","text":"caf)" "\xc3\xa9" R"("})",
      R"({"Kind":"image","data":"aGk="})",
      R"({"kind":"image","data":"aGk=","note":"x"})",
      R"({"kind":"image","data":"aGk=","data":"aGk="})",
      R"({"kind":"files","files":[{"name":"a","isDir":true,"size":-3,"mtime":1}]})",
      // Byte strings that are not base64, with the rest plain or not.
      R"({"kind":"image","data":"aGk!"})",
      R"({"kind":"image","data":"aGk=aGk="})",
      R"({"kind":"image","data":"aGl="})",
      R"({"kind":"image","data":"aG"})",
      R"({"kind":"image","data":"a Gk="})",
      R"({"data":"!!!!","kind":5})",
      R"({"kind":"files","files":[{"name":"a","data":"%%"},{"name":"b","data":"aGk="}],"from":"M\u0061c"})",
      R"({"kind":"image","data":"aG\u0073="})",
      // Numbers and literals at the edge of the plain form.
      R"({"kind":"text","unix":123456789012345678})",
      R"({"kind":"text","unix":1234567890123456789})",
      R"({"kind":"text","unix":-0})",
      R"({"kind":"text","unix":007})",
      R"({"kind":"text","unix":1.5})",
      R"({"kind":"text","unix":1e3})",
      R"({"kind":"files","files":[{"isDir":tru}]})",
      R"({"kind":"files","files":[{"isDir":"yes"}]})",
      R"({"kind":"files","files":[{"name":"a"},]})",
      // Not an item, or not all of one.
      "", "null", "[1]", R"({"kind":"text")", R"({"kind":"text"} )", R"({"kind":"text"}{})", R"({"kind)",
      many + "]}",
      many + ",{\"name\":\"\\u0041\"}]}",
      many + "] ,",
  };
  for (const auto& body : bodies) {
    const auto whole = decode_clip_item(body);
    auto same = [&](const base::Result<ClipboardItem>& got, const std::vector<size_t>& cuts) {
      std::string where;
      for (size_t c : cuts) where += " " + std::to_string(c);
      ASSERT_EQ(got.ok(), whole.ok()) << body.substr(0, 80) << " cut at" << where;
      if (whole) EXPECT_EQ(*got, *whole) << body.substr(0, 80) << " cut at" << where;
      else EXPECT_EQ(got.error().message(), whole.error().message()) << body.substr(0, 80) << " cut at" << where;
    };
    same(read_cut(body, {}), {});
    const size_t step = body.size() > 2000 ? 97 : 1;
    for (size_t c = 0; c <= body.size(); c += step) {
      same(read_cut(body, {c}), {c});
      if (c + 3 <= body.size()) same(read_cut(body, {c, c + 1, c + 3}), {c, c + 1, c + 3});
    }
    std::vector<size_t> ones;  // a byte at a time
    for (size_t c = 1; c < body.size(); ++c) ones.push_back(c);
    same(read_cut(body, ones), {0});
  }
}

// An image large enough that its bytes are faulted in ahead of their
// decoding, read in the stream's 64 KiB pieces: whole, or with a character
// that is not base64 or not plain late in its bytes, each reads as the
// whole-body reader reads it; the thread ahead of the decoding is let go on
// each way out, a reader dropped half-way (a frame that ended early) too.
TEST(ClipFramePieces, LargeImageInStreamPiecesReadsAsTheWholeBody) {
  ClipboardItem image;
  image.kind = "image";
  image.data.resize(9 << 20);
  for (size_t i = 0; i < image.data.size(); ++i) image.data[i] = static_cast<uint8_t>(i * 131 + (i >> 16));
  image.from = "Studio Mac";
  const std::string body = encode_clip_item(image);
  const size_t late = body.size() - body.size() / 8;
  std::string bad = body, unplain = body;
  bad[late] = '!';
  unplain[late] = '\n';
  const std::string* cases[] = {&body, &bad, &unplain};
  for (size_t k = 0; k < 3; ++k) {
    const std::string_view b = *cases[k];
    ClipFrameReader r(b.size());
    for (size_t at = 0; at < b.size(); at += 65536) r.feed(b.substr(at, 65536));
    const auto got = r.finish();
    const auto whole = decode_clip_item(b);
    ASSERT_EQ(got.ok(), whole.ok()) << k;
    if (whole) EXPECT_TRUE(*got == image);
    else EXPECT_EQ(got.error().message(), whole.error().message()) << k;
  }
  ClipFrameReader gone(body.size());  // let go unfinished
  gone.feed(std::string_view(body).substr(0, late));
}

// The body written in pieces is the whole body, whatever the pieces, and
// its length is known before any of it is made.
TEST(ClipFramePieces, BodyInPiecesIsTheWholeBody) {
  ClipboardItem item = sample_files();
  item.text = "quote \" and é";
  item.data.assign(100, 0xfb);
  const std::string want = base::dump_json(to_json(item));
  const ClipBody body(item);
  ASSERT_EQ(body.size(), want.size());
  EXPECT_EQ(body.str(), want);
  for (size_t n : {1, 2, 3, 5, 64, 1000}) {
    std::string got(body.size(), '\0');
    for (size_t at = 0; at < body.size(); at += n) body.copy(at, got.data() + at, std::min(n, body.size() - at));
    EXPECT_EQ(got, want) << n;
  }
  std::string back(body.size(), '\0');  // out of order
  for (size_t at = body.size(); at > 0;) {
    const size_t n = std::min<size_t>(7, at);
    at -= n;
    body.copy(at, back.data() + at, n);
  }
  EXPECT_EQ(back, want);
}

}  // namespace
}  // namespace tarnel
