#include "server/ws/resize.hpp"

#include <limits>
#include <string>

#include "base/digits.hpp"
#include "base/white_space.hpp"
#include "log/log.hpp"
#include "pty/window_size.hpp"

namespace wsc::server::ws {
namespace {

// Skips the white space that may stand before a number. A line feed is not white space here,
// so a payload with one there (a carriage return and line feed included) fails at the number.
std::string_view skipWhiteSpace(std::string_view s) {
  while (!s.empty() && s.front() != '\n') {
    std::size_t n = base::whiteSpaceAt(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  return s;
}

// Reads an optional sign directly followed by ASCII digits, as far as the digits go, from the
// front of `s`. Nothing when there is no digit or the value leaves the signed 64-bit range.
std::optional<std::int64_t> readNumber(std::string_view& s) {
  const bool negative = !s.empty() && s[0] == '-';
  const std::size_t sign = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto digits = base::decimalPrefix(s.substr(sign), negative ? most + 1 : most);
  if (!digits) return std::nullopt;
  s.remove_prefix(sign + digits->length);
  // -2^63 has no positive counterpart: it is negated in the unsigned type.
  return negative ? static_cast<std::int64_t>(0 - digits->value) : static_cast<std::int64_t>(digits->value);
}

}  // namespace

std::optional<WindowSize> parseResizePayload(std::string_view payload) {
  std::string_view rest = skipWhiteSpace(payload);
  auto cols = readNumber(rest);
  if (!cols || rest.empty() || rest.front() != ',') return std::nullopt;
  rest = skipWhiteSpace(rest.substr(1));
  auto rows = readNumber(rest);
  if (!rows) return std::nullopt;
  return WindowSize{*cols, *rows};  // whatever follows the rows is never looked at
}

void handleResize(std::string_view payload, int ptyFd) {
  auto size = parseResizePayload(payload);
  if (!size) return;
  log::line("Resizing pty to", size->cols, "x", size->rows);
  // The terminal keeps 16 bits of each; the low bits of the two's-complement value are kept.
  const auto failed = pty::setWindowSize(ptyFd, static_cast<unsigned short>(size->cols),
                                         static_cast<unsigned short>(size->rows));
  if (failed) log::line("Error resizing pty:", failed->text);
}

}  // namespace wsc::server::ws
