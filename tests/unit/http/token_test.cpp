// The shared character classes, at the edges of each range.
#include "http/token.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace wsc::http {
namespace {

TEST(Token, HexDigitsOfEitherCaseAndNothingNextToThem) {
  const std::pair<char, int> cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
      {'/', -1}, {':', -1}, {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1}, {'\0', -1}, {'\xff', -1},
  };
  for (const auto& [c, value] : cases) EXPECT_EQ(hexValue(c), value) << int(c);
}

TEST(Token, Tokens) {
  for (const char* good : {"GET", "X-Pad", "!#$%&'*+-.^_`|~", "a1"}) EXPECT_TRUE(isToken(good)) << good;
  for (const char* bad : {"", "X Pad", "X:", "(x)", "a\"b", "\x7f", "caf\xc3\xa9", "a/b"}) EXPECT_FALSE(isToken(bad)) << bad;
}

}  // namespace
}  // namespace wsc::http
