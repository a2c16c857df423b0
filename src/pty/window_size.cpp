/*
 * One TIOCSWINSZ ioctl carries the size; winsize lists rows before columns, so the two arguments
 * swap places here.
 */
#include "pty/window_size.hpp"

#include <sys/ioctl.h>

#include <cerrno>

#include "base/errno_text.hpp"

namespace wsc::pty {

std::optional<base::Failure> setWindowSize(int fd, unsigned short cols, unsigned short rows) {
  winsize ws{rows, cols, 0, 0};
  if (::ioctl(fd, TIOCSWINSZ, &ws) < 0) return base::Failure{base::errnoText(errno)};
  return std::nullopt;
}

}  // namespace wsc::pty
