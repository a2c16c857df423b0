#include "pty/window_size.hpp"

#include <sys/ioctl.h>

#include <cerrno>

#include "base/errno_text.hpp"

namespace wsc::pty {

std::string setWindowSize(int fd, unsigned short cols, unsigned short rows) {
  winsize ws{rows, cols, 0, 0};
  if (::ioctl(fd, TIOCSWINSZ, &ws) < 0) return base::errnoText(errno);
  return "";
}

}  // namespace wsc::pty
