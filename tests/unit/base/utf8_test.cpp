#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace wsc::base::utf8 {
namespace {

const std::string replacement = "\xEF\xBF\xBD";

std::string sanitized(std::string_view s) {
  std::string out = "<";
  appendSanitized(s, out);
  return out;
}

// One character of each length, at both ends of the ranges that need a special second byte.
const std::vector<std::string> characters = {
    "A",        "\x7F",         "\xC2\x80",         "\xDF\xBF",         "\xE0\xA0\x80",     "\xED\x9F\xBF",
    "\xEE\x80\x80", "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF3\xBF\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xE2\x82\xAC",
};

TEST(Utf8, CompletePrefixHoldsBackOnlyCharactersThatMoreBytesCanFinish) {
  for (const auto& c : characters) {
    for (std::size_t cut = 1; cut < c.size(); ++cut) {
      const std::string text = "ab" + c.substr(0, cut);
      EXPECT_EQ(completePrefix(text), 2u) << "cut " << cut << " of a " << c.size() << "-byte character";
      EXPECT_EQ(characterLength(c.substr(0, cut)), 0u);
      EXPECT_FALSE(valid(text));
      // The held-back bytes joined with the rest of the character are whole again.
      EXPECT_TRUE(valid(text.substr(0, 2) + c));
    }
    EXPECT_EQ(completePrefix("ab" + c), 2 + c.size());
    EXPECT_EQ(characterLength(c + "z"), c.size());
    EXPECT_TRUE(valid("ab" + c));
    EXPECT_EQ(sanitized("ab" + c), "<ab" + c);
  }
}

TEST(Utf8, CompletePrefixReleasesWhatCanNeverBecomeValid) {
  const std::vector<std::string> never = {
      "\x80",         // a lone continuation byte
      "\xC0",         // overlong lead
      "\xF5",         // beyond U+10FFFF
      "\xE0\x80",     // overlong three-byte form
      "\xED\xA0",     // a surrogate
      "\xF0\x80",     // overlong four-byte form
      "\xF4\x90",     // beyond U+10FFFF
      "\xBF\xBF\xBF", // continuation bytes only
      "\xC3\xA9\x80", // a whole character, then a stray continuation byte
  };
  for (const auto& tail : never) EXPECT_EQ(completePrefix("x" + tail), 1 + tail.size()) << tail.size();
  EXPECT_EQ(completePrefix(""), 0u);
}

TEST(Utf8, ReplacesEachMaximalInvalidSubpartOnce) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"\x80", replacement},
      {"\x80\x80", replacement + replacement},
      {"\xC0\xAF", replacement + replacement},                  // C0 is never a lead byte
      {"\xE2\x82", replacement},                                // a truncated character is one subpart
      {"\xE2\x82x", replacement + "x"},
      {"\xF0\x9F\x98", replacement},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", replacement + "\xF0\x9F\x98\x80"},
      {"\xED\xA0\x80", replacement + replacement + replacement},  // surrogates: every byte alone
      {"\xE0\x80\x80", replacement + replacement + replacement},
      {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},
      {"\xF8\x88\x80\x80\x80", replacement + replacement + replacement + replacement + replacement},
      {"a\xFF" "b\xC3\xA9", "a" + replacement + "b\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitized(c.in), "<" + c.out);
    EXPECT_EQ(valid(c.in), c.in == c.out);
    EXPECT_EQ(characterLength(c.in) == 0, c.out.starts_with(replacement)) << c.in;
    EXPECT_TRUE(valid(c.out));
  }
}

}  // namespace
}  // namespace wsc::base::utf8
