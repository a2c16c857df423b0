#include "pty/mode.hpp"

#include <termios.h>
#include <unistd.h>

namespace wsc::pty {

// On a controller both calls answer for the far side, whose settings the command makes.
std::optional<Mode> readMode(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return std::nullopt;
  const pid_t foreground = ::tcgetpgrp(fd);
  if (foreground < 0) return std::nullopt;
  return Mode{(t.c_lflag & ECHO) != 0, (t.c_lflag & ICANON) != 0, foreground};
}

}  // namespace wsc::pty
