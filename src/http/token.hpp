#pragma once
// The character classes of HTTP header grammar and the one reader of comma-separated header
// lists, shared by the request parser, the router, the connection and the WebSocket handshake.
#include <cstdint>
#include <optional>
#include <string_view>

namespace wsc::http {

// A token character: a letter, a digit or one of !#$%&'*+-.^_`|~.
bool isTokenChar(char c);

// A non-empty run of token characters, such as a method or a header name.
bool isToken(std::string_view s);

// A byte allowed in a field value: visible ASCII, space, tab, or any byte above 0x7f.
bool isFieldByte(unsigned char c);

// `s` without the spaces and tabs at its front, or at both ends.
void skipSpace(std::string_view& s);
std::string_view trimSpace(std::string_view s);

// The run of token characters at the front of `s`, taken off it; empty when there is none.
std::string_view takeToken(std::string_view& s);

// How a comma-separated header value is read.
enum class Strictness : std::uint8_t {
  // Cut at every comma, each piece trimmed of spaces and tabs, empty pieces skipped. A piece
  // may hold anything ("1 2", "100-continue"); its reader judges it.
  Lenient,
  // Each element is a token, then optional spaces or tabs, then a comma or the end. Reading
  // stops at the first element that is not ("x y, upgrade" yields nothing); empty elements
  // (",a", "a,,b") are skipped, as every list may carry them.
  Strict,
};

// The elements of one comma-separated header value, in order.
class ListReader {
 public:
  ListReader(std::string_view value, Strictness how) : rest_(value), how_(how) {}

  // The next element; nothing once the list is through (read strictly: its well-formed start).
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  Strictness how_;
  bool done_ = false;
};

// Whether `value`, read as a list, holds `token` (ASCII letter case ignored).
bool listContains(std::string_view value, std::string_view token, Strictness how);

}  // namespace wsc::http
