// The shared character classes, at the edges of each range, and the reader of header lists.
// (Hexadecimal digits are read by base::hexValue: tests/unit/base/digits_test.cpp.)
#include "http/token.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace wsc::http {
namespace {

TEST(Token, Tokens) {
  for (const char* good : {"GET", "X-Pad", "!#$%&'*+-.^_`|~", "a1"}) EXPECT_TRUE(isToken(good)) << good;
  for (const char* bad : {"", "X Pad", "X:", "(x)", "a\"b", "\x7f", "caf\xc3\xa9", "a/b"}) EXPECT_FALSE(isToken(bad)) << bad;
}

// The elements of `value` read `how`, joined with "|".
std::string elements(std::string_view value, Strictness how) {
  std::string out;
  ListReader list(value, how);
  while (const auto item = list.next()) out.append(out.empty() ? "" : "|").append(*item);
  return out;
}

TEST(Token, ListsReadLenientlyOrStrictly) {
  struct Case {
    std::string_view value, lenient, strict;
  } cases[] = {
      {"upgrade", "upgrade", "upgrade"},
      {" \tkeep-alive ,\tUpgrade \t", "keep-alive|Upgrade", "keep-alive|Upgrade"},
      {"upgrade,", "upgrade", "upgrade"},
      {"x y, upgrade", "x y|upgrade", ""},  // "x" is followed by neither a comma nor the end
      {"a, x y, b", "a|x y|b", "a"},        // strictly, a line is read up to its first fault
      {",upgrade", "upgrade", "upgrade"},   // empty elements are skipped either way
      {"a,,b", "a|b", "a|b"},
      {" , ,\ta", "a", "a"},
      {"a, , x y, b", "a|x y|b", "a"},
      {"upgrade;q=1", "upgrade;q=1", ""},
      {"\"upgrade\"", "\"upgrade\"", ""},
      {"1 2, 100-continue", "1 2|100-continue", ""},
      {"", "", ""},
      {" , ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(elements(c.value, Strictness::Lenient), c.lenient) << c.value;
    EXPECT_EQ(elements(c.value, Strictness::Strict), c.strict) << c.value;
  }
}

TEST(Token, ListContainsIgnoresLetterCaseOnly) {
  for (auto how : {Strictness::Lenient, Strictness::Strict}) {
    EXPECT_TRUE(listContains("keep-alive, UpGrAdE", "upgrade", how));
    EXPECT_FALSE(listContains("upgrade2, upgrad", "upgrade", how));
    EXPECT_FALSE(listContains("", "upgrade", how));
  }
}

}  // namespace
}  // namespace wsc::http
