#include "base/errno_text.hpp"

#include <cstring>

#include "base/ascii.hpp"

namespace wsc::base {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer to the text, which is "Unknown error N" when there is none.
  const char* text = strerror_r(err, buf, sizeof buf);
  if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) {
    return "errno " + std::to_string(err);
  }
  std::string out(text);
  // The C library capitalises the first word; the log speaks in lower case,
  // keeping upper-case words such as "I/O" as they are.
  if (!out.empty() && !(out.size() > 1 && (isUpper(out[1]) || out[1] == '/'))) out[0] = lower(out[0]);
  return out;
}

}  // namespace wsc::base
