#pragma once
// What a session's terminal is set to at the moment, read on its controller side: whether it
// echoes what is typed, whether it hands input over a line at a time, and which process group
// is in its foreground.
#include <sys/types.h>

#include <optional>

namespace wsc::pty {

struct Mode {
  bool echoes = false;    // ECHO
  bool lineMode = false;  // ICANON
  pid_t foreground = -1;  // the foreground process group
};

// The mode of the terminal whose controller is `fd` (one tcgetattr and one tcgetpgrp), or
// nothing when either fails (the terminal is closed or hung up).
std::optional<Mode> readMode(int fd);

}  // namespace wsc::pty
