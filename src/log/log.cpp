// The log's primitives: errno text, the time stamp and raw writes.
#include "log/log.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace wsc::log {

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
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' && !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z') &&
      !(out.size() > 1 && out[1] == '/')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {  // a reader that shares a non-blocking descriptor with us
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return;  // the reader has gone, or the descriptor is bad: the text is lost alone
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace wsc::log
