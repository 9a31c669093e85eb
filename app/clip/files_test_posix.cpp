// Copied files on their way out: the inline limit at its edge (sparse files,
// so nothing of that size is written), a folder whose archive outgrows it,
// the early-stopping size walk and its failures, the in-memory archive as
// Info-ZIP's unzip and zipinfo read it, and the plain copy.
#include "app/clip/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <random>

#include "app/model/test_jq.h"
#include "base/statefile.h"
#include "os/os.h"

namespace tarnel::app {
namespace {

namespace fs = std::filesystem;

struct Scratch {
  fs::path dir = *os::make_temp_dir("clip-files-");
  ~Scratch() {
    std::error_code ec;
    fs::permissions(dir, fs::perms::all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
  }
  fs::path file(const std::string& rel, std::string_view data) const {
    const fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  // A file of that many bytes that takes no room on disk.
  fs::path sparse(const std::string& rel, int64_t size) const {
    const fs::path p = file(rel, "");
    fs::resize_file(p, static_cast<uintmax_t>(size));
    return p;
  }
  // Bytes Deflate can't shrink.
  fs::path random(const std::string& rel, size_t size) const {
    std::string data(size, '\0');
    std::mt19937_64 rng(7);
    for (size_t i = 0; i + 8 <= size; i += 8) {
      const uint64_t v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    return file(rel, data);
  }
  std::string p(const std::string& rel) const { return (dir / rel).string(); }
};

std::string slurp(const fs::path& p) {
  auto b = base::read_file(p);
  return b ? base::to_string(*b) : "(unreadable)";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
  if (at < text.size()) out.push_back(text.substr(at));
  return out;
}

std::vector<std::string> names_of(const std::vector<ClipFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name + (f.is_dir ? "/" : ""));
  return out;
}

TEST(ClipFiles, InlineUpToTheLimitInAllAndFailingOneByteOver) {
  struct Case {
    const char* what;
    std::vector<int64_t> sizes;
    bool ok;
  };
  const Case cases[] = {
      {"one file at the limit", {kClipInlineLimit}, true},
      {"two files at the limit in all", {kClipInlineLimit - 1000, 1000}, true},
      {"one byte over in all", {kClipInlineLimit - 1000, 1001}, false},
      {"one file one byte over", {kClipInlineLimit + 1}, false},
  };
  for (const auto& c : cases) {
    Scratch s;
    std::vector<std::string> paths;
    for (size_t i = 0; i < c.sizes.size(); ++i) paths.push_back(s.sparse("f" + std::to_string(i), c.sizes[i]).string());
    EXPECT_EQ(selection_byte_size(paths) > kClipInlineLimit, !c.ok) << c.what;
    auto got = build_clip_files(paths);
    ASSERT_EQ(got.ok(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_TRUE(base::is(got.error(), errClipTooLarge)) << c.what;
      EXPECT_EQ(got.error().message(), "too large for the clipboard — use a shared folder");
      continue;
    }
    ASSERT_EQ(got->size(), c.sizes.size()) << c.what;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ((*got)[i].name, "f" + std::to_string(i));
      EXPECT_EQ(static_cast<int64_t>((*got)[i].data.size()), c.sizes[i]);
    }
  }
}

TEST(ClipFiles, EntriesInOrderFoldersZippedAndWhatIsLeftOut) {
  Scratch s;
  s.file("a.txt", "alpha");
  s.file("Docs/one.txt", "one");
  s.file("Docs/sub/two.txt", "two two");
  fs::create_directories(s.dir / "Empty");
  s.file("gone.txt", "x");
  const fs::path fifo = s.dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // A path that can't be examined is passed by; an empty folder still makes
  // an (empty) archive; a pipe is no file's bytes but is no error either.
  auto got = build_clip_files({s.p("a.txt"), s.p("missing"), s.p("Docs"), s.p("Empty")});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(names_of(*got), (std::vector<std::string>{"a.txt", "Docs.zip/", "Empty.zip/"}));
  EXPECT_EQ(base::to_string((*got)[0].data), "alpha");
  EXPECT_EQ(dir_byte_size(s.dir / "Docs", kClipInlineLimit), 3 + 7);

  // Nothing readable at all.
  auto none = build_clip_files({s.p("missing"), s.p("also missing")});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::is(none.error(), errClipNothing));
  EXPECT_EQ(none.error().message(), "nothing to send");

  // A folder whose walk fails ends the whole selection, whatever came before.
  fs::create_symlink(s.dir / "nowhere", s.dir / "Docs" / "dangling");
  auto broken = build_clip_files({s.p("a.txt"), s.p("Docs")});
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(base::is(broken.error(), errClipTooLarge));
}

TEST(ClipFiles, AFolderWhoseArchiveOutgrowsTheLimitIsLeftOutThoughItsSizeFitted) {
  Scratch s;
  // Incompressible bytes just under the limit: Deflate's stored blocks and
  // the zip headers push the archive over it.
  s.random("Noise/blob.bin", static_cast<size_t>(kClipInlineLimit - 64));
  s.file("note.txt", "hi");
  EXPECT_EQ(dir_byte_size(s.dir / "Noise", kClipInlineLimit), kClipInlineLimit - 64);
  auto zipped = zip_folder(s.dir / "Noise");
  ASSERT_TRUE(zipped.ok());
  EXPECT_GT(static_cast<int64_t>(zipped->size()), kClipInlineLimit);

  auto got = build_clip_files({s.p("Noise"), s.p("note.txt")});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(names_of(*got), std::vector<std::string>{"note.txt"});
  // Its raw size still counts in the sum: nothing more fits beside it.
  s.sparse("filler", 65);
  auto over = build_clip_files({s.p("Noise"), s.p("filler")});
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(base::is(over.error(), errClipTooLarge));
  auto alone = build_clip_files({s.p("Noise")});
  ASSERT_FALSE(alone.ok());
  EXPECT_TRUE(base::is(alone.error(), errClipNothing));
}

TEST(ClipFiles, DirByteSizeStopsAboveTheLimitAndFailsOnAnyUnreadableEntry) {
  struct Case {
    const char* what;
    std::function<void(const Scratch&)> make;
    int64_t limit;
    int64_t want;
  };
  const int64_t mib = 1 << 20;
  const Case cases[] = {
      {"an empty folder", [](const Scratch&) {}, 100, 0},
      {"files and nested folders", [](const Scratch& s) { s.file("t/a", "12345"), s.file("t/b/c", "678"); }, 100, 8},
      {"at the limit exactly", [](const Scratch& s) { s.sparse("t/a", 100); }, 100, 100},
      // Sorted walk: a (30), b (30) is above 50, c is never looked at.
      {"stops once above the limit",
       [mib](const Scratch& s) { s.sparse("t/a", 30 * mib), s.sparse("t/b", 30 * mib), s.sparse("t/c", 30 * mib); },
       50 * mib, 60 * mib},
      {"a link to a folder counts nothing",
       [](const Scratch& s) {
         s.file("elsewhere/big", std::string(500, 'x'));
         s.file("t/a", "1");
         fs::create_directory_symlink(s.dir / "elsewhere", s.dir / "t" / "link");
       },
       10'000, 1},
      {"a link to a file counts the file",
       [](const Scratch& s) {
         s.file("elsewhere/big", std::string(500, 'x'));
         s.file("t/a", "1");
         fs::create_symlink(s.dir / "elsewhere" / "big", s.dir / "t" / "link");
       },
       10'000, 501},
      {"a dangling link", [](const Scratch& s) { s.file("t/a", "1"), fs::create_symlink(s.dir / "no", s.dir / "t/l"); },
       100, -1},
      {"a link loop", [](const Scratch& s) { s.file("t/a", "1"), fs::create_symlink(s.dir / "t/l", s.dir / "t/l"); }, 100,
       -1},
      {"the folder missing", [](const Scratch& s) { fs::remove_all(s.dir / "t"); }, 100, -1},
  };
  for (const auto& c : cases) {
    Scratch s;
    fs::create_directories(s.dir / "t");
    c.make(s);
    EXPECT_EQ(dir_byte_size(s.dir / "t", c.limit), c.want) << c.what;
  }
  if (::geteuid() != 0) {  // root reads whatever the permissions say
    Scratch s;
    s.file("t/a", "1");
    s.file("t/locked/b", "2");
    fs::permissions(s.dir / "t" / "locked", fs::perms::none);
    EXPECT_EQ(dir_byte_size(s.dir / "t", 100), -1);
  }
}

TEST(ClipFiles, TheArchiveAsUnzipAndZipinfoReadIt) {
  if (::access("/usr/bin/unzip", X_OK) != 0 || ::access("/usr/bin/zipinfo", X_OK) != 0)
    GTEST_SKIP() << "needs Info-ZIP's unzip and zipinfo";
  Scratch s;
  s.file("Fotos Ümlaut/b.txt", std::string(4000, 'b'));
  s.file("Fotos Ümlaut/a/x.txt", "x");
  s.file("elsewhere/y.txt", "not in it");
  fs::create_directories(s.dir / "Fotos Ümlaut" / "empty" / "deeper");
  fs::create_directory_symlink(s.dir / "elsewhere", s.dir / "Fotos Ümlaut" / "linked");
  auto zipped = zip_folder(s.dir / "Fotos Ümlaut");
  ASSERT_TRUE(zipped.ok()) << zipped.error().message();
  const fs::path zip = s.dir / "out.zip";
  ASSERT_FALSE(base::write_private_in_place(zip, *zipped));

  const std::string tested = test::run_command("/usr/bin/unzip -t '" + zip.string() + "' 2>&1");
  EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;
  // One line per entry: its attributes, method and name; no folder entries,
  // the names from the folder's own name, in order, read as UTF-8.
  const std::string listed = test::run_command("/usr/bin/zipinfo -1 '" + zip.string() + "' 2>&1");
  EXPECT_EQ(listed, "Fotos Ümlaut/a/x.txt\nFotos Ümlaut/b.txt") << listed;
  const std::string verbose = test::run_command("/usr/bin/zipinfo -v '" + zip.string() + "' 2>&1");
  size_t methods = 0, deflated = 0;
  for (const auto& line : lines_of(verbose)) {
    if (line.find("compression method:") != std::string::npos) {
      ++methods;
      if (line.find("deflated") != std::string::npos) ++deflated;
    }
  }
  EXPECT_EQ(methods, 2u) << verbose;
  EXPECT_EQ(deflated, 2u) << verbose;
  // zipinfo does not print it: the UTF-8 flag (bit 11 of the general purpose
  // flags) of each central directory entry, read from the bytes.
  size_t entries = 0;
  const auto& z = *zipped;
  for (size_t i = 0; i + 10 <= z.size(); ++i)
    if (z[i] == 'P' && z[i + 1] == 'K' && z[i + 2] == 1 && z[i + 3] == 2) {
      ++entries;
      EXPECT_TRUE((z[i + 8] | (z[i + 9] << 8)) & 0x800) << "entry " << entries;
    }
  EXPECT_EQ(entries, 2u);
  EXPECT_NE(verbose.find("file system or operating system of origin:      Unix"), std::string::npos) << verbose;

  // An empty tree is a valid archive with no entries.
  fs::create_directories(s.dir / "Hollow" / "inner");
  auto hollow = zip_folder(s.dir / "Hollow");
  ASSERT_TRUE(hollow.ok());
  ASSERT_FALSE(base::write_private_in_place(s.dir / "hollow.zip", *hollow));
  const std::string empty = test::run_command("/usr/bin/zipinfo '" + (s.dir / "hollow.zip").string() + "' 2>&1");
  EXPECT_NE(empty.find("Empty zipfile"), std::string::npos) << empty;
}

TEST(ClipFiles, EveryEntryComesBackWholeFromUnzipStoredWhenItDoesNotShrink) {
  if (::access("/usr/bin/unzip", X_OK) != 0 || ::access("/usr/bin/zipinfo", X_OK) != 0)
    GTEST_SKIP() << "needs Info-ZIP's unzip and zipinfo";
  // Sizes about the 1 MiB pieces a file is read in and the 64 KiB a trial
  // compresses; bytes that don't compress and bytes that do.
  struct Case {
    const char* name;
    size_t size;
    bool noise;
  };
  const size_t mib = 1 << 20;
  const Case cases[] = {
      {"empty", 0, false},         {"one", 1, true},           {"trial-1", (64 << 10) - 1, true},
      {"trial+1", (64 << 10) + 1, false}, {"piece", mib, true}, {"piece+1", mib + 1, true},
      {"pieces", 3 * mib, false},  {"piece-1", mib - 1, false},
  };
  Scratch s;
  for (const auto& c : cases) {
    if (c.noise) {
      s.random(std::string("Mixed/") + c.name, c.size);
    } else {
      std::string text;
      for (size_t i = 0; text.size() < c.size; ++i) text += "line " + std::to_string(i) + " of a long log\n";
      text.resize(c.size);
      s.file(std::string("Mixed/") + c.name, text);
    }
  }
  auto zipped = zip_folder(s.dir / "Mixed");
  ASSERT_TRUE(zipped.ok()) << zipped.error().message();
  const fs::path zip = s.dir / "mixed.zip";
  ASSERT_FALSE(base::write_private_in_place(zip, *zipped));
  const std::string tested = test::run_command("/usr/bin/unzip -t '" + zip.string() + "' 2>&1");
  EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;
  fs::create_directories(s.dir / "out");
  test::run_command("cd '" + (s.dir / "out").string() + "' && /usr/bin/unzip -q '" + zip.string() + "' 2>&1");
  // zipinfo -l: each entry's packed size and method before its name.
  std::map<std::string, std::pair<std::string, uint64_t>> packed;
  for (const auto& line : lines_of(test::run_command("/usr/bin/zipinfo -l '" + zip.string() + "' 2>&1"))) {
    const size_t at = line.find(" Mixed/");
    if (at == std::string::npos) continue;
    std::istringstream in(line.substr(0, at));
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    if (f.size() >= 7) packed[line.substr(at + 7)] = {f[6], std::strtoull(f[5].c_str(), nullptr, 10)};
  }
  for (const auto& c : cases) {
    EXPECT_EQ(slurp(s.dir / "out" / "Mixed" / c.name), slurp(s.dir / "Mixed" / c.name)) << c.name;
    ASSERT_TRUE(packed.count(c.name)) << c.name;
    const auto& [method, size] = packed[c.name];
    EXPECT_EQ(method.substr(0, 3), "def") << c.name;
    // Stored blocks: 5 bytes a block on the bytes themselves; text at a
    // fraction of its size.
    if (c.noise) EXPECT_LE(size, c.size + c.size / 2048 + 16) << c.name;
    else EXPECT_LE(size, c.size / 4 + 16) << c.name;
  }
}

TEST(ClipFiles, AnyErrorFailsTheWholeArchive) {
  Scratch s;
  s.file("Box/a.txt", "a");
  fs::create_symlink(s.dir / "nowhere", s.dir / "Box" / "z-dangling");
  EXPECT_FALSE(zip_folder(s.dir / "Box").ok());
  EXPECT_FALSE(zip_folder(s.dir / "missing").ok());
  if (::geteuid() != 0) {
    Scratch u;
    u.file("Box/a.txt", "a");
    u.file("Box/b.txt", "b");
    fs::permissions(u.dir / "Box" / "b.txt", fs::perms::none);
    EXPECT_FALSE(zip_folder(u.dir / "Box").ok());
  }
}

TEST(ClipFiles, CopyPathCopiesFilesAndTreesAndStopsAtTheFirstError) {
  Scratch s;
  s.file("src/a.txt", "alpha");
  s.file("src/sub/b.txt", "beta");
  fs::create_directories(s.dir / "src" / "empty");
  s.file("one.txt", "single");
  s.file("old.txt", "a much longer old content");
  fs::create_directories(s.dir / "to");

  ASSERT_FALSE(copy_path(s.dir / "src", s.dir / "to" / "src"));
  EXPECT_EQ(slurp(s.dir / "to" / "src" / "a.txt"), "alpha");
  EXPECT_EQ(slurp(s.dir / "to" / "src" / "sub" / "b.txt"), "beta");
  EXPECT_TRUE(fs::is_directory(s.dir / "to" / "src" / "empty"));
  EXPECT_EQ(fs::status(s.dir / "to" / "src" / "sub").permissions() & fs::perms::all, fs::perms(0755));
  // A file replaces what is there, truncated.
  ASSERT_FALSE(copy_path(s.dir / "one.txt", s.dir / "old.txt"));
  EXPECT_EQ(slurp(s.dir / "old.txt"), "single");

  EXPECT_TRUE(copy_path(s.dir / "missing", s.dir / "to" / "missing"));
  // A target folder that already exists as a file is the error.
  s.file("to/clash", "file");
  EXPECT_TRUE(copy_path(s.dir / "src", s.dir / "to" / "clash"));
}

}  // namespace
}  // namespace tarnel::app
