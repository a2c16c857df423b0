#pragma once
// Numbers written in ASCII digits, the one reader of them. It takes digits only: a sign, white
// space or a limit on the digits' count is the rule of the text a number stands in, read there.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace wsc::base {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `s` is one or more ASCII digits.
bool allDigits(std::string_view s);

// The value of `s` when it is one or more ASCII digits (leading zeros included) and at most
// `max`; nothing otherwise.
std::optional<std::uint64_t> parseDecimal(std::string_view s, std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// A number read from the front of a text: its value and how many digits it took.
struct DecimalPrefix {
  std::uint64_t value;
  std::size_t length;
};

// The run of ASCII digits at the front of `s`, as far as they go; nothing when `s` does not
// start with a digit or the run's value is above `max`.
std::optional<DecimalPrefix> decimalPrefix(std::string_view s, std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// The value of a hexadecimal digit of either case, or -1 for any other byte.
int hexValue(char c);

}  // namespace wsc::base
