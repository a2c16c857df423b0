#include "base/digits.hpp"

#include <algorithm>

namespace wsc::base {

bool allDigits(std::string_view s) { return !s.empty() && std::ranges::all_of(s, isDigit); }

std::optional<DecimalPrefix> decimalPrefix(std::string_view s, std::uint64_t max) {
  std::uint64_t value = 0;
  std::size_t n = 0;
  for (; n < s.size() && isDigit(s[n]); ++n) {
    const auto digit = static_cast<std::uint64_t>(s[n] - '0');
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (n == 0) return std::nullopt;
  return DecimalPrefix{value, n};
}

std::optional<std::uint64_t> parseDecimal(std::string_view s, std::uint64_t max) {
  const auto prefix = decimalPrefix(s, max);
  if (!prefix || prefix->length != s.size()) return std::nullopt;
  return prefix->value;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace wsc::base
