#pragma once
// The window size of a pseudo-terminal, set on its controller side.
#include <string>

namespace wsc::pty {

// Sets the window size of the terminal whose controller side is `fd` (no pixel sizes).
// Returns "" or the system's text of the refusal, such as "bad file descriptor".
std::string setWindowSize(int fd, unsigned short cols, unsigned short rows);

}  // namespace wsc::pty
