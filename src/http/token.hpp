#pragma once
// The character classes of HTTP header grammar, shared by the request parser, the router and
// the WebSocket handshake.
#include <string_view>

namespace wsc::http {

// A token character: a letter, a digit or one of !#$%&'*+-.^_`|~.
bool isTokenChar(char c);

// A non-empty run of token characters, such as a method or a header name.
bool isToken(std::string_view s);

// A byte allowed in a field value: visible ASCII, space, tab, or any byte above 0x7f.
bool isFieldByte(unsigned char c);

// The value of a hexadecimal digit of either case, or -1 for any other byte.
int hexValue(char c);

}  // namespace wsc::http
