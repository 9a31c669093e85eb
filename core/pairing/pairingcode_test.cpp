#include "core/pairing/pairingcode.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tarnel {
namespace {

TEST(PairingCode, Form) {
  const std::regex form("[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto c = new_connecting_code();
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c->size(), 14u);
    EXPECT_TRUE(std::regex_match(*c, form)) << *c;
    seen.insert(*c);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(PairingCode, FromBytes) {
  // Base32 groups of 5 bits: 0x00… is all '0', 0xFF… all 'Z'; 0x08 0x86 0x42 0x98 0xE8
  // is the bits 00001 00010 00011 00100 00101 00110 00111 01000.
  EXPECT_EQ(connecting_code_of(base::Bytes(15, 0x00)), "0000-0000-0000");
  EXPECT_EQ(connecting_code_of(base::Bytes(15, 0xFF)), "ZZZZ-ZZZZ-ZZZZ");
  base::Bytes b = {0x08, 0x86, 0x42, 0x98, 0xE8, 0x08, 0x86, 0x42, 0x98, 0xE8};
  b.resize(15, 0);
  EXPECT_EQ(connecting_code_of(b), "1234-5678-1234");
}

TEST(PairingCode, MyCaps) {
  EXPECT_EQ(my_caps({}), std::vector<std::string>{"clip_receipt"});
  EXPECT_EQ(my_caps({"collab_sync", "x"}), (std::vector<std::string>{"clip_receipt", "collab_sync", "x"}));
}

TEST(PairingCode, WhatCountsAsACode) {
  for (auto [text, want] : std::vector<std::pair<std::string, bool>>{{"7K3M-Q9TX-2HDA", true},
                                                                     {" 7k3m q9tx\t2hda ", true},
                                                                     {"7K3MQ9TX2HDA", true},
                                                                     {"x", false},
                                                                     {"----", false},
                                                                     {"7K3M-Q9TX-2HD", false},
                                                                     {"7K3M-Q9TX-2HDAB", false},
                                                                     {"7K3M-Q9TX-2HDU", false},  // U is not in the alphabet
                                                                     {"7K3M-Q9TX-2HD!", false}})
    EXPECT_EQ(is_connecting_code(text), want) << text;
  auto made = new_connecting_code();
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(is_connecting_code(*made));
}

}  // namespace
}  // namespace tarnel
