#pragma once
// The window size of a pseudo-terminal, set on its controller side.
#include <optional>

#include "base/failure.hpp"

namespace wsc::pty {

// Sets the window size of the terminal whose controller side is `fd` (no pixel sizes).
// A refusal's text is the system's, such as "bad file descriptor".
[[nodiscard]] std::optional<base::Failure> setWindowSize(int fd, unsigned short cols, unsigned short rows);

}  // namespace wsc::pty
