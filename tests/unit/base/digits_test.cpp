// The one reader of decimal and hexadecimal digits, at the edges of each range.
#include "base/digits.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace wsc::base {
namespace {

// Three tables drive parseDecimal, decimalPrefix and hexValue. The two decimal readers take an
// inclusive maximum from the caller and answer with an empty optional on failure, while hexValue
// answers -1. parseDecimal accepts a string only if all of it is digits; decimalPrefix stops at
// the first other character and also reports how many it took.
constexpr std::uint64_t top = UINT64_MAX;

TEST(Digits, WholeStringOfDigitsUpToAMaximum) {
  struct Case {
    std::string_view s;
    // Inclusive: with 65535, "65535" is read and "65536" is refused. Leading zeros never count
    // against it, however long the string.
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", top, 0},
      {"007", top, 7},  // padding is the caller's rule
      {"18446744073709551615", top, top},
      {"18446744073709551616", top, std::nullopt},  // 2^64
      {"99999999999999999999", top, std::nullopt},
      {"000000000000000000000000000018446744073709551615", top, top},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"15", 15, 15},
      {"16", 15, std::nullopt},
      {"0", 0, 0},
      {"1", 0, std::nullopt},
      {"", top, std::nullopt},
      {"+1", top, std::nullopt},
      {"-1", top, std::nullopt},
      {" 1", top, std::nullopt},
      {"1 ", top, std::nullopt},
      {"1a", top, std::nullopt},
      {"0x1", top, std::nullopt},
      {"１", top, std::nullopt},  // a full-width digit is no ASCII digit
      {"/", top, std::nullopt},
      {":", top, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDecimal(c.s, c.max), c.value) << c.s << " max " << c.max;
}

TEST(Digits, PrefixGoesAsFarAsTheDigits) {
  struct Case {
    std::string_view s;
    std::uint64_t max;
    // The length includes leading zeros, so "0042x" gives the value 42 and the length 4.
    std::optional<std::pair<std::uint64_t, std::size_t>> read;  // value, digits taken
  } cases[] = {
      {"120,40", top, std::pair<std::uint64_t, std::size_t>{120, 3}},
      {"0042x", top, std::pair<std::uint64_t, std::size_t>{42, 4}},
      {"7", top, std::pair<std::uint64_t, std::size_t>{7, 1}},
      {"18446744073709551615 ", top, std::pair<std::uint64_t, std::size_t>{top, 20}},
      {"18446744073709551616,", top, std::nullopt},  // the whole run counts, not its fitting part
      {"9223372036854775808", 9223372036854775807u, std::nullopt},
      {"9223372036854775807-", 9223372036854775807u, std::pair<std::uint64_t, std::size_t>{9223372036854775807u, 19}},
      {"", top, std::nullopt},
      {",1", top, std::nullopt},
      {"-1", top, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = decimalPrefix(c.s, c.max);
    // This must be an ASSERT: the lines below dereference c.read whenever got holds a value, so
    // both have to agree first.
    ASSERT_EQ(got.has_value(), c.read.has_value()) << c.s;
    if (got) {
      EXPECT_EQ(got->value, c.read->first) << c.s;
      EXPECT_EQ(got->length, c.read->second) << c.s;
    }
  }
}

TEST(Digits, HexDigitsOfEitherCaseAndNothingNextToThem) {
  // The refused characters are the ASCII neighbours of the three ranges, such as '/' and ':'
  // around '0' to '9'. '\xff' is negative where char is signed.
  const std::pair<char, int> cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
      {'/', -1}, {':', -1}, {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1}, {'\0', -1}, {'\xff', -1},
  };
  for (const auto& [c, value] : cases) EXPECT_EQ(hexValue(c), value) << int(c);
}

}  // namespace
}  // namespace wsc::base
