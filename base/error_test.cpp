/*
 * Checks that is() matches sentinels by identity through wraps and into every branch of a joined
 * error, and that as<T>() finds a typed detail the same way.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Three sentinels with distinct identities; a plain error with errA's text "a" shows that matching
// ignores text.
const Error errA = Error::sentinel("a");
const Error errB = Error::sentinel("b");
const Error errC = Error::sentinel("c");

// Causes are found by identity along the chain and in every branch of a
// joined error, never by their text.
TEST(Error, IdentityThroughWrapsAndJoins) {
  Error joined = Error::joined("dial: two addresses failed", {wrap("addr 1", errA), wrap("addr 2", errB)});
  struct Case {
    const char* name;
    Error err, target;
    bool want;
  } cases[] = {
      {"a wrapped sentinel", wrap("ctx", errA), errA, true},
      {"another sentinel", wrap("ctx", errA), errB, false},
      {"the same text is not the sentinel", Error::make("a"), errA, false},
      {"first branch of a join", joined, errA, true},
      {"second branch of a join", joined, errB, true},
      {"a join wrapped again", wrap("connect", joined), errB, true},
      {"not in the join", joined, errC, false},
      {"nothing is no error", Error(), Error(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is(c.err, c.target), c.want) << c.name;
  EXPECT_EQ(joined.message(), "dial: two addresses failed");
  EXPECT_TRUE(is(joined.cause(), errA)) << "the cause is the first";
  EXPECT_FALSE(Error::joined("none", {}).cause());
  // sys_errno follows the first cause, so the system error's 13 is reported even though errB comes
  // after it.
  EXPECT_EQ(Error::joined("x", {Error::system("s", 13), errB}).sys_errno(), 13);
}

struct Facts final : ErrorDetail {
  explicit Facts(int n) : n(n) {}
  int n;
};
struct OtherFacts final : ErrorDetail {};

// Details are found through wraps and in any branch of a join, by type.
TEST(Error, DetailFoundThroughTheChain) {
  Error with = Error::joined("two failed", {errA, errB}, std::make_shared<Facts>(7));
  // The detail sits on the joined node and is found under two wraps.
  ASSERT_NE(as<Facts>(wrap("connect", wrap("batch", with))), nullptr);
  EXPECT_EQ(as<Facts>(wrap("connect", with))->n, 7);
  EXPECT_EQ(as<OtherFacts>(with), nullptr) << "another type";
  EXPECT_EQ(as<Facts>(wrap("ctx", errA)), nullptr);
  EXPECT_EQ(as<Facts>(Error()), nullptr);
  // Here the error carrying the detail is the second entry of the outer join, so the search must
  // enter branches beyond the cause.
  Error nested = Error::joined("outer", {errC, wrap("inner", with)});
  ASSERT_NE(as<Facts>(nested), nullptr) << "in a second branch";
  EXPECT_TRUE(is(nested, errB));
}

}  // namespace
}  // namespace base
