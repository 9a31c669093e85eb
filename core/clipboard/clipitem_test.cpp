// The clipboard item: its JSON byte for byte for each kind, what reading
// forgives (key case, unknown keys, null) and what it refuses, the size
// measures, and the labels.
#include "core/clipboard/clipitem.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace tarnel {
namespace {

// Builds a base::Bytes from a string view, one byte per char, so test byte strings can be written
// as literals; escapes such as "\x89" come through as those byte values.
base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// Each case is encoded and compared with a fixed string, then that string is decoded and compared
// with the item, so both directions are pinned to the same bytes.
TEST(ClipItem, EncodesEachKindWithItsOmissions) {
  ClipboardItem text;
  text.kind = "text";
  text.text = "héllo \"x\"";
  text.from = "Studio Mac";
  text.corr_id = "0a1b2c3d4e5f";
  // A negative time stamp is still written; only 0 counts as absent, as the "unix" key in the want
  // string shows.
  text.unix_time = -1765890000;
  // Set only to show that it never reaches the encoded JSON.
  text.from_peer = "12D3KooWnever";

  ClipboardItem image;
  image.kind = "image";
  // Six bytes are two whole base64 groups of three, so "iVBORw0K" carries no padding.
  image.data = bytes("\x89PNG\r\n");

  ClipboardItem files;
  files.kind = "files";
  // Three shapes of entry: inline bytes, a folder with neither data nor id (only "name" and
  // "isDir" written), and a shadow carrying "id" and "size" without data.
  files.files = {ClipFile{"a.txt", false, bytes("hi"), "", 0}, ClipFile{"dir", true, {}, "", 0},
                 ClipFile{"big.iso", false, {}, "3f2a", 734003200}};
  files.unix_time = 1765890000;

  struct Case {
    const char* what;
    ClipboardItem item;
    std::string want;
  };
  std::vector<Case> cases = {
      {"empty", ClipboardItem{}, R"({"kind":""})"},
      {"text", text,
       R"({"kind":"text","text":"héllo \"x\"","from":"Studio Mac","cid":"0a1b2c3d4e5f","unix":-1765890000})"},
      {"image", image, R"({"kind":"image","data":"iVBORw0K"})"},
      {"files", files,
       R"({"kind":"files","files":[{"name":"a.txt","isDir":false,"data":"aGk="},{"name":"dir","isDir":true},)"
       R"({"name":"big.iso","isDir":false,"id":"3f2a","size":734003200}],"unix":1765890000})"},
  };
  // Taken by non-const reference because from_peer is cleared on the case's own item before the
  // comparison.
  for (auto& c : cases) {
    EXPECT_EQ(encode_clip_item(c.item), c.want) << c.what;
    auto back = decode_clip_item(c.want);
    ASSERT_TRUE(back) << c.what << ": " << back.error().message();
    c.item.from_peer.clear();  // set on receipt, never carried
    EXPECT_EQ(*back, c.item) << c.what;
  }
}

// The frame is written by hand into one buffer; it must be the document's
// own dump for every string the JSON library would escape or mend.
TEST(ClipItem, WrittenFrameIsTheDocumentsDump) {
  // Quotes, backslashes, control bytes, non-ASCII text, a broken UTF-8 sequence cut short at the
  // end, and a slash before "script": each must come out of the hand-written encoder exactly as
  // dump_json escapes or replaces it.
  const std::vector<std::string> texts = {"plain", "quote \" back\\slash", "line\nfeed\ttab\x01\x1f\x7f",
                                          "é中😀", std::string("bad \xff\xfe utf-8 \xc3"), "/slash</script>"};
  for (const auto& t : texts) {
    ClipboardItem item;
    item.kind = t;
    item.text = t;
    item.from = t;
    item.corr_id = t;
    item.unix_time = -42;
    // Every string field holds the odd text, with a negative size and a folder that has data, so
    // each key is written; the second, empty entry checks the omissions inside a files list.
    item.files = {ClipFile{t, true, bytes(t), t, -3}, ClipFile{"", false, {}, "", 0}};
    EXPECT_EQ(encode_clip_item(item), base::dump_json(to_json(item))) << t;
  }
  // n = 0 omits "data"; 1 and 4 give "==" padding, 2 gives "=", 3 gives none. Three 0xfb bytes
  // encode as "+/v7", so the two non-alphanumeric base64 characters are covered too.
  for (size_t n = 0; n < 5; ++n) {  // each padding of base64
    ClipboardItem item;
    item.kind = "image";
    item.data.assign(n, 0xfb);
    EXPECT_EQ(encode_clip_item(item), base::dump_json(to_json(item))) << n;
  }
}

// Frames as this node writes them are read without the JSON library; the
// item must be the one the library's reading gives, and anything outside
// that plain form must be left to the library.
TEST(ClipItem, PlainFramesReadAsTheLibraryReadsThem) {
  // The reference reading: parse the whole document, then take it apart. decode_clip_item must
  // match its item, or its error message exactly.
  auto general = [](std::string_view body) -> base::Result<ClipboardItem> {
    auto j = base::parse_json(body);
    if (!j) return j.error();
    return clip_item_from(std::move(*j));
  };
  struct Case {
    std::string body;
    bool plain;
  };
  // The flag says whether decode_plain_clip_item takes the body instead of returning nullopt; a
  // body with bad base64 is still plain, since the plain reader returns a result holding the same
  // error.
  const std::vector<Case> cases = {
      {R"({"kind":"text","text":"hi there","from":"PC","cid":"0a1b2c3d4e5f","unix":-1765890000})", true},
      {R"({"kind":"image","data":"iVBORw0K"})", true},
      {R"({"cid":"x","kind":"files","files":[{"name":"a","isDir":true,"data":"aGk="},{"size":0,"id":"3f","name":"b","isDir":false}]})", true},
      {R"({"kind":"files","files":[]})", true},
      {R"({})", true},
      {R"({"kind":"image","data":"@@@@"})", true},  // the same base64 error
      {R"({"kind":"files","files":[{"name":"a","data":"!!"}],"data":"%%"})", true},  // the first bad field
      {R"({"unix":9223372036854775807})", false},
      {R"({"unix":0,"kind":"text"})", true},
      {R"({"unix":-0})", false},
      {R"({"unix":1.5})", false},
      {R"({"unix":01})", false},
      {R"({"kind":"text","text":"caf\u00e9"})", false},
      {"{\"kind\":\"text\",\"text\":\"caf\xc3\xa9\"}", false},
      {"{\"kind\":\"text\",\"text\":\"bad \xff\"}", false},
      {R"({"Kind":"text"})", false},
      {R"({"kind":"text","kind":"image"})", false},
      {R"({"kind":"text","extra":1})", false},
      {R"({ "kind":"text"})", false},
      {R"({"kind":"text"} )", false},
      {R"({"kind":"text"}x)", false},
      {R"({"kind":null})", false},
      {R"({"kind":5})", false},
      {R"({"files":null})", false},
      {R"({"files":[null]})", false},
      {R"({"files":[{"isDir":1}]})", false},
      {R"({"kind":"te)", false},
      {"", false},
      // Read from the parser's events: the same item and first error as the
      // document gives, spellings and repeats of keys included.
      {R"({"kind":"a","KIND":"b","kind":"c"})", false},
      {R"({"KIND":5,"kind":"a"})", false},
      {R"({"kind":"a","KIND":5})", false},
      {R"({"kind":{"x":[1]},"text":"t"})", false},
      {R"({"text":[1,2],"kind":{}})", false},
      {R"({"unix":"x","kind":5})", false},
      {R"({"unix":18446744073709551615})", false},
      {R"({"unix":-9223372036854775808})", false},
      {R"({"data":"%%","kind":"image","files":[{"isDir":"x"}]})", false},
      {R"({"files":[{"isDir":"x"}],"data":"%%"})", false},
      {R"({"files":[{"data":"%%"},{"name":5}]})", false},
      {R"({"files":[{"name":5},{"data":"%%"}]})", false},
      {R"({"files":[{"size":"x","data":"%%"}]})", false},
      {R"({"files":[{"data":"%%","name":[]}]})", false},
      {R"({"files":[{"id":1.5,"data":"aGk="}]})", false},
      {R"({"files":[1]})", false},
      {R"({"files":[[{"name":"a"}]]})", false},
      {R"({"files":[{"name":"a"}],"FILES":[{"name":"b"},null]})", false},
      {R"({"FILES":[{"name":"b"}],"files":[{"name":"a"}],"FILES":[{"name":"c"}]})", false},
      {R"({"files":[{"name":"a","NAME":"b","name":"c","Data":"aGk=","data":"%%"}]})", false},
      {R"({"files":"no","kind":"files"})", false},
      {R"({"files":{"name":"a"}})", false},
      {R"({"kind":"text","deep":{"a":[{"b":[[[{"kind":"x"}]]]}]},"text":"t"})", false},
      {R"({"kind":"text","files":null,"data":null,"unix":null})", false},
      {R"([{"kind":"text"}])", false},
      {R"("text")", false},
      {R"(5)", false},
      {"null", false},
      {R"({"kind":"text"} {"kind":"x"})", false},
  };
  for (const auto& c : cases) {
    auto plain = decode_plain_clip_item(c.body);
    // The plain reader either declines or answers; every outcome is then checked against the
    // general path, whichever route decode_clip_item took.
    EXPECT_EQ(plain.has_value(), c.plain) << c.body;
    auto want = general(c.body);
    auto got = decode_clip_item(c.body);
    EXPECT_EQ(got.ok(), want.ok()) << c.body;
    if (want.ok() && got.ok()) {
      EXPECT_EQ(*got, *want) << c.body;
    } else if (!want.ok() && !got.ok()) {
      // Error messages are compared so that, with several bad fields, both paths report the first
      // one met.
      EXPECT_EQ(got.error().message(), want.error().message()) << c.body;
    }
  }
  // What this node writes is always read the plain way.
  ClipboardItem item;
  item.kind = "files";
  item.files = {ClipFile{"a.txt", false, bytes("hi"), "", 0}, ClipFile{"big.iso", false, {}, "3f2a", 734003200}};
  item.from = "Desk PC";
  item.corr_id = "0a1b2c3d4e5f";
  item.unix_time = 1765890000;
  // Whatever the encoder writes has to stay inside the plain form, or every received frame would
  // fall back to the slower parser path.
  auto plain = decode_plain_clip_item(encode_clip_item(item));
  // The outer optional shows the plain reader took the body; the inner result shows the read
  // succeeded.
  ASSERT_TRUE(plain && plain->ok());
  EXPECT_EQ(**plain, item);
}

TEST(ClipItem, ReadsAnyKeyCaseIgnoresUnknownKeysAndRefusesBadFields) {
  // Upper-case and mixed-case keys, an unknown "mtime" inside an entry, an unknown nested "extra",
  // and a null "text" that leaves the text empty.
  auto odd = decode_clip_item(
      R"({"KIND":"files","Files":[{"NAME":"a","ISDIR":true,"Data":"aGk=","ID":"o1","Size":5,"mtime":3},null],)"
      R"("FROM":"Mac","Cid":"c1","UNIX":7,"extra":{"deep":[1,2]},"text":null})");
  ASSERT_TRUE(odd) << odd.error().message();
  EXPECT_EQ(odd->kind, "files");
  ASSERT_EQ(odd->files.size(), 2u);
  EXPECT_EQ(odd->files[0], (ClipFile{"a", true, bytes("hi"), "o1", 5}));
  // A null entry in the files list reads as a default ClipFile rather than failing or being
  // dropped.
  EXPECT_EQ(odd->files[1], ClipFile{});
  EXPECT_EQ(odd->from, "Mac");
  EXPECT_EQ(odd->corr_id, "c1");
  EXPECT_EQ(odd->unix_time, 7);

  // A body of just null is an empty item, not an error.
  auto null_item = decode_clip_item("null");
  ASSERT_TRUE(null_item);
  EXPECT_EQ(*null_item, ClipboardItem{});

  // "iVBORw0K=" is nine characters, not a whole number of groups; "aGk" would decode to "hi" but
  // is refused because it lacks padding.
  for (const char* bad : {
           "",                                          // a frame of length 0
           R"({"kind":"text")",                         // cut short
           R"([1])",                                    // not an object
           R"({"kind":"image","data":"iVBORw0K="})",    // bad padding
           R"({"kind":"image","data":"iV*RQ==="})",     // not base64
           R"({"kind":"image","data":"aGk"})",          // unpadded
           R"({"kind":"files","files":[{"data":"%%"}]})",
           R"({"kind":7})",
           R"({"kind":"files","files":{"name":"a"}})",
           R"({"kind":"files","files":[{"isDir":"yes"}]})",
           R"({"kind":"text","unix":1.5})",
       })
    EXPECT_FALSE(decode_clip_item(bad)) << bad;
}

// size() counts raw bytes: text 2 + data 4 + file name 1 + file data 1 = 8; the offer id is not
// counted.
TEST(ClipItem, SizeMeasures) {
  ClipboardItem item;
  item.kind = "files";
  item.text = "ab";
  item.data = base::Bytes(4);  // 8 encoded
  item.files = {ClipFile{"f", false, base::Bytes(1), "xyz", 0}};  // 4 encoded
  EXPECT_EQ(item.size(), 2 + 4 + 1 + 1);
  // The bound adds text 2, data 4 bytes as 8 base64 characters, a fixed 256, and for the file its
  // name 1, id 3, one byte encoded as 4, plus 64 per entry.
  EXPECT_EQ(item.encoded_size_bound(), 2 + 8 + 256 + (1 + 3 + 4 + 64));

  // Base64's length rounds up to whole groups of 4.
  for (auto [n, encoded] : std::vector<std::pair<size_t, int64_t>>{{0, 0}, {1, 4}, {2, 4}, {3, 4}, {4, 8}, {6, 8}, {7, 12}}) {
    ClipboardItem image;
    image.kind = "image";
    image.data.resize(n);
    EXPECT_EQ(image.encoded_size_bound(), encoded + 256) << n;
  }
}

TEST(ClipItem, CorrelationIdAndLabels) {
  ClipboardItem item;
  // An empty id is replaced by 12 lowercase hex digits; an id already present, of any form, is
  // kept.
  item.ensure_corr_id();
  EXPECT_EQ(item.corr_id.size(), 12u);
  EXPECT_EQ(item.corr_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  item.corr_id = "kept";
  item.ensure_corr_id();
  EXPECT_EQ(item.corr_id, "kept");

  auto files = [](size_t n) {
    ClipboardItem f;
    f.kind = "files";
    for (size_t i = 0; i < n; ++i) f.files.push_back(ClipFile{"report-" + std::to_string(i) + ".pdf", false, {}, "", 0});
    return f;
  };
  ClipboardItem image, odd;
  image.kind = "image";
  odd.kind = "sticker";
  // One file gives its name; no files gives "files"; more than one gives a count; an unknown or
  // empty kind falls back to "text".
  EXPECT_EQ(clip_label(files(1)), "report-0.pdf");
  EXPECT_EQ(clip_label(files(0)), "files");
  EXPECT_EQ(clip_label(files(3)), "3 items");
  EXPECT_EQ(clip_label(image), "an image");
  EXPECT_EQ(clip_label(odd), "text");
  EXPECT_EQ(clip_label(ClipboardItem{}), "text");
}

}  // namespace
}  // namespace tarnel
