#pragma once
// The resize control message: "_zekresize" followed by "COLS,ROWS".
#include <cstdint>
#include <optional>
#include <string_view>

namespace wsc::server::ws {

inline constexpr std::string_view resizePrefix = "_zekresize";

struct WindowSize {
  std::int64_t cols;
  std::int64_t rows;
};

// Parses the bytes after the prefix; nothing when the payload does not conform.
std::optional<WindowSize> parseResizePayload(std::string_view payload);

// Logs "Resizing pty to C x R" and sets the size on `ptyFd` (values reduced modulo 65536,
// no pixels); a refused request is logged with "Error resizing pty:". Non-conforming
// payloads are dropped silently.
void handleResize(std::string_view payload, int ptyFd);

}  // namespace wsc::server::ws
