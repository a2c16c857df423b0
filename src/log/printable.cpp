// Escaping: what a log line shows of text that comes from outside.
#include "log/log.hpp"

#include <cstdio>

#include "base/utf8.hpp"

namespace wsc::log {
namespace {

void appendEscape(std::string& out, const char* form, unsigned value) {
  // The longest form, a backslash, "u" and four digits, takes 7 bytes with its terminator.
  char buf[8];
  std::snprintf(buf, sizeof buf, form, value);
  out.append(buf);
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    std::size_t len = 1;
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c < 0x20 || c == 0x7F) {
      appendEscape(out, "\\x%02x", c);
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if ((len = base::utf8::characterLength(text)) == 0) {
      appendEscape(out, "\\x%02x", c);
      // The failed lookup left `len` at 0; without this the loop would never advance.
      len = 1;
    } else if (c == 0xC2 && static_cast<unsigned char>(text[1]) <= 0x9F) {
      appendEscape(out, "\\u%04x", static_cast<unsigned char>(text[1]));  // U+0080 to U+009F
    } else {
      out.append(text.substr(0, len));
    }
    text.remove_prefix(len);
  }
  return out;
}

}  // namespace wsc::log
