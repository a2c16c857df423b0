#include "pty/window_size.hpp"

#include <sys/ioctl.h>

#include <cerrno>

#include "log/log.hpp"

namespace wsc::pty {

std::string setWindowSize(int fd, unsigned short cols, unsigned short rows) {
  winsize ws{rows, cols, 0, 0};
  if (::ioctl(fd, TIOCSWINSZ, &ws) < 0) return log::errnoText(errno);
  return "";
}

}  // namespace wsc::pty
