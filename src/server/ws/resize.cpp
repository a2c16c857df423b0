#include "server/ws/resize.hpp"

#include <charconv>
#include <string>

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

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads an optional sign directly followed by ASCII digits, as far as the digits go, from the
// front of `s`. Nothing when there is no digit or the value leaves the signed 64-bit range.
std::optional<std::int64_t> readNumber(std::string_view& s) {
  const std::size_t sign = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (sign == s.size() || !isDigit(s[sign])) return std::nullopt;
  // from_chars takes a minus sign but no plus sign.
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(first, s.data() + s.size(), value);
  if (ec != std::errc()) return std::nullopt;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return value;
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
