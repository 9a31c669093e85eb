/*
 * Table tests of the naming rules: drive and path display names, code normalization, the length,
 * alphabet and decoded size of new ids, and the numbering of clashing names in one folder.
 */
#include "app/model/names.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "base/encoding.h"

namespace tarnel::app {
namespace {

TEST(Names, ShareDisplayName) {
  struct Case {
    const char* path;
    const char* want;
  };
  for (const auto& c : {
           Case{"C:\\", "C drive"}, Case{"E:/", "E drive"}, Case{"c:", "C drive"}, Case{"  d:\\ ", "D drive"},
           Case{"1:", "1 drive"},  // any character before the colon
           Case{".", "Shared folder"}, Case{"", "Shared folder"}, Case{"/", "Shared folder"},
           Case{"/home/me/.", "Shared folder"}, Case{"/home/me/Photos/", "Photos"},
           Case{"C:\\Users\\me\\Docs\\\\", "Docs"}, Case{"C:\\a", "a"}, Case{"C:x", "C:x"}, Case{"ab:", "ab:"},
           Case{"relative/dir", "dir"},
       })
    EXPECT_EQ(share_display_name(c.path), c.want) << '"' << c.path << '"';
}

TEST(Names, NormalizeConnectingCode) {
  struct Case {
    const char* code;
    const char* want;
  };
  for (const auto& c : {
           // Blanks, tabs and dashes go wherever they appear, but other characters such as "_"
           // stay, and the case is never changed.
           Case{"K7M3-Q9TX-2HDA", "K7M3Q9TX2HDA"}, Case{"  k7m3-q9tx-2hda\n", "k7m3q9tx2hda"},
           Case{"K7M3 Q9TX\t2HDA", "K7M3Q9TX2HDA"}, Case{"\tAb - cD\r\n", "AbcD"}, Case{"--  -", ""},
           Case{"", ""}, Case{"K7M3_Q9TX", "K7M3_Q9TX"},
       })
    EXPECT_EQ(normalize_connecting_code(c.code), c.want) << '"' << c.code << '"';
}

TEST(Names, NewIdsAreNineRandomBytesInUrlSafeBase64) {
  std::set<std::string> seen;
  // Two hundred draws of 72 random bits each are not expected to collide, and the set size checks
  // that they did not.
  for (int i = 0; i < 200; ++i) {
    std::string id = new_id();
    ASSERT_EQ(id.size(), 12u) << id;
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << id;
    // Decoding the id back shows that its 12 characters carry exactly the nine raw bytes.
    auto raw = base::base64_url_decode(id);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw->size(), 9u);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Names, LaterNamesOfOneFolderGetANumberCaseIgnored) {
  UniqueNames names;
  std::vector<std::string> got;
  for (const char* n : {"dup.txt", "dup.txt", "DUP.txt", "dup (2).TXT", "archive.tar.gz", "archive.tar.gz", ".bashrc",
                        ".BASHRC", "README", "readme", "Zoë.txt"})
    got.push_back(names.take(n));
  // "dup (2).TXT" lower-cases to the taken "dup (2).txt", so it is split at its last dot into "dup
  // (2)" and ".TXT", giving "dup (2) (2).TXT". "archive.tar.gz" takes its number before ".gz".
  EXPECT_EQ(got, (std::vector<std::string>{"dup.txt", "dup (2).txt", "DUP (3).txt", "dup (2) (2).TXT",
                                           "archive.tar.gz", "archive.tar (2).gz", ".bashrc", ".BASHRC (2)", "README",
                                           "readme (2)", "Zoë.txt"}));
  // Lookups ignore case as well, so "Dup (3).txt" matches the stored "DUP (3).txt".
  EXPECT_TRUE(names.taken("Dup (3).txt"));
  EXPECT_FALSE(names.taken("dup (4).txt"));
}

}  // namespace
}  // namespace tarnel::app
