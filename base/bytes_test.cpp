#include "base/bytes.h"

#include <gtest/gtest.h>

#include <cctype>

#include <fmt/format.h>

#include "base/encoding.h"

namespace base {
namespace {

// The bytes as hex must read as the number printed in hex, the top bit
// included (a shift of a promoted byte into the sign must not leak), and the
// writer touches exactly its four bytes.
TEST(Bytes, BigEndian32AgainstPrintedHex) {
  for (uint32_t v : {0u, 1u, 0xffu, 0x100u, 0x01020304u, 0x7fffffffu, 0x80000000u, 0xdeadbeefu, 0xffffffffu}) {
    uint8_t buf[6] = {0xaa, 0, 0, 0, 0, 0x55};
    put_be32(buf + 1, v);
    EXPECT_EQ(buf[0], 0xaa);
    EXPECT_EQ(buf[5], 0x55);
    EXPECT_EQ(hex_encode(BytesView(buf + 1, 4)), fmt::format("{:08x}", v));
    EXPECT_EQ(get_be32(buf + 1), v);
    // Read into a wider number, the value stays unsigned.
    const uint64_t wide = get_be32(buf + 1);
    EXPECT_EQ(wide, uint64_t{v});
  }
}

TEST(AsciiText, TrimAsciiSpace) {
  struct Row {
    std::string_view in, want;
  };
  using namespace std::string_view_literals;
  const Row rows[] = {
      {"", ""},
      {" ", ""},
      {"   ", ""},
      {" \t\n\v\f\r", ""},
      {"a", "a"},
      {"  a b  c  ", "a b  c"},  // the spaces inside stay
      {" \t\n\v\f\r x \t\n\v\f\r", "x"},
      {" a", "a"},
      {"a ", "a"},
      {"\ta\t", "a"},
      {"\na\n", "a"},
      {"\va\v", "a"},
      {"\fa\f", "a"},
      {"\ra\r", "a"},
      {"\r\nv1.2.3\r\n", "v1.2.3"},
      {"\0a\0"sv, "\0a\0"sv},              // NUL is no white space
      {"\x1c" "a\x1f", "\x1c" "a\x1f"},    // nor the separators below space
      {"\xc2\xa0" "a\xc2\x85", "\xc2\xa0" "a\xc2\x85"},  // nor Unicode's (U+00A0, U+0085)
      {"\xa0" "a\x85", "\xa0" "a\x85"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(r.in)));
    EXPECT_EQ(trim_ascii_space(r.in), r.want);
  }
  static_assert(trim_ascii_space(" x ") == "x");
}

// The set is what std::isspace counts in the "C" locale, byte for byte.
TEST(AsciiText, AsciiSpaceIsTheCLocalesIsspace) {
  for (int c = 0; c < 256; ++c)
    EXPECT_EQ(is_ascii_space(static_cast<char>(c)), std::isspace(c) != 0) << c;
}

TEST(AsciiText, LowerAscii) {
  struct Row {
    std::string_view in, want;
  };
  const Row rows[] = {
      {"", ""},
      {"OrvaneTarnel-Windows-AMD64.EXE", "orvanetarnel-windows-amd64.exe"},
      {"already lower 123 -_.", "already lower 123 -_."},
      {"@AZ[`az{", "@az[`az{"},                 // the bytes around the letters stay
      {"\xc3\x80\xc3\xa9", "\xc3\x80\xc3\xa9"},  // no byte above ASCII changes
  };
  for (const Row& r : rows) EXPECT_EQ(lower_ascii(r.in), r.want) << r.in;
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    EXPECT_EQ(lower_ascii(std::string_view(&ch, 1)), std::string(1, static_cast<char>(std::tolower(c)))) << c;
  }
}

}  // namespace
}  // namespace base
