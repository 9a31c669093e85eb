#include "base/jsonx.h"

#include <fmt/format.h>
#include <chrono>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Jsonx, WritesKeysInOrderBytesAsBase64AndAbsentAsNull) {
  json j;
  j["Zeta"] = 1;
  j["alpha"] = json_bytes(to_bytes("foobar"));
  j["none"] = json_bytes_or_null({});
  j["empty"] = json_bytes({});
  j["opt"] = json_bytes_opt(std::nullopt);
  j["list"] = json_list_or_null(std::vector<std::string>{});
  j["names"] = json_list_or_null(std::vector<std::string>{"a", "b"});
  EXPECT_EQ(dump_json(j),
            R"({"Zeta":1,"alpha":"Zm9vYmFy","none":null,"empty":"","opt":null,"list":null,)"
            R"("names":["a","b"]})");
  EXPECT_EQ(dump_json(json{{"a", 1}}, 2), "{\n  \"a\": 1\n}");
  // Invalid UTF-8 never throws.
  EXPECT_EQ(dump_json(json("a\xff")), "\"a\xef\xbf\xbd\"");
}

TEST(Jsonx, ReadsKeysWithoutRegardToCase) {
  auto j = parse_json(R"({"peerID":"x","Name":"first","name":"second","extra":{"deep":1}})");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*get_string_ci(*j, "peerid"), "x");
  EXPECT_EQ(*get_string_ci(*j, "NAME"), "second");  // the last match wins, as in Go
  EXPECT_EQ(find_ci(*j, "missing"), nullptr);
  EXPECT_EQ(find_ci(json::array({1}), "a"), nullptr);
  ASSERT_NE(find_ci(*j, "EXTRA"), nullptr);
  EXPECT_EQ(*get_int_ci(*find_ci(*j, "EXTRA"), "Deep"), 1);
}

TEST(Jsonx, TypedGettersZeroValuesAndTypeErrors) {
  auto j = *parse_json(R"({"s":"t","n":null,"i":-5,"u":18446744073709551615,"f":1.5,)"
                       R"("b":true,"bytes":"Zm9v","badbytes":"Zm9","list":["a",null,"c"],)"
                       R"("badlist":[1]})");
  EXPECT_EQ(*get_string_ci(j, "absent"), "");
  EXPECT_EQ(*get_string_ci(j, "n", "dflt"), "dflt");
  EXPECT_FALSE(get_string_ci(j, "i").ok());
  EXPECT_EQ(*get_int_ci(j, "i"), -5);
  EXPECT_EQ(*get_int_ci(j, "absent", 9), 9);
  EXPECT_FALSE(get_int_ci(j, "f").ok());
  EXPECT_FALSE(get_int_ci(j, "u").ok());  // above int64
  EXPECT_EQ(*get_uint_ci(j, "u"), 18446744073709551615ull);
  EXPECT_FALSE(get_uint_ci(j, "i").ok());
  EXPECT_TRUE(*get_bool_ci(j, "B"));
  EXPECT_FALSE(get_bool_ci(j, "s").ok());
  EXPECT_EQ(*get_bytes_ci(j, "bytes"), to_bytes("foo"));
  EXPECT_TRUE(get_bytes_ci(j, "n")->empty());
  EXPECT_FALSE(get_bytes_ci(j, "badbytes").ok());
  EXPECT_EQ(*get_strings_ci(j, "list"), (std::vector<std::string>{"a", "", "c"}));
  EXPECT_TRUE(get_strings_ci(j, "absent")->empty());
  EXPECT_FALSE(get_strings_ci(j, "badlist").ok());
  EXPECT_FALSE(get_strings_ci(j, "s").ok());
  auto err = get_string_ci(j, "i").error();
  EXPECT_NE(err.message().find("field i"), std::string::npos) << err.message();
}

TEST(Jsonx, ParseErrorsAreValues) {
  EXPECT_FALSE(parse_json("{").ok());
  EXPECT_FALSE(parse_json("").ok());
  EXPECT_FALSE(parse_json("{} x").ok());
  EXPECT_TRUE(parse_json(" null ").ok());
  auto bad = parse_json("{\"a\":}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("invalid JSON: [json.exception.parse_error", 0), 0u) << bad.error().message();
}

TEST(Jsonx, ParsesInOrderWithTheLastOfRepeatedKeys) {
  auto j = parse_json(R"({"b":1,"a":{"y":[1,{"z":null}],"x":"s"},"b":2,"c":[[],{}],"d":-1.5,"e":true})");
  ASSERT_TRUE(j.ok()) << j.error().message();
  EXPECT_EQ(dump_json(*j), R"({"b":2,"a":{"y":[1,{"z":null}],"x":"s"},"c":[[],{}],"d":-1.5,"e":true})");
  EXPECT_EQ(dump_json(*parse_json("[1,\"2\",[3]]")), "[1,\"2\",[3]]");
  EXPECT_EQ(dump_json(*parse_json("7")), "7");
}

// An object of many keys under a peer frame's 1 MiB costs milliseconds, not
// the seconds of a key-by-key ordered insert (about 19 s for 120,000 keys).
TEST(Jsonx, ManyKeysParseInLinearTime) {
  std::string text = "{";
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int i = 0; i < 120000; ++i)
    text += fmt::format("{}\"{}{}{}\":0", i ? "," : "", digits[i / 3844], digits[i / 62 % 62], digits[i % 62]);
  text += "}";
  ASSERT_LT(text.size(), size_t{1} << 20);
  auto start = std::chrono::steady_clock::now();
  auto j = parse_json(text);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->size(), 120000u);
  EXPECT_EQ(j->begin().key(), "000");
  EXPECT_LT(took, std::chrono::seconds(3)) << "a bound far above the linear parse";
}

}  // namespace
}  // namespace base
