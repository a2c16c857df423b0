#pragma once
// The steps that the pumps of both protocols share: writing input to the terminal, the
// failure texts of terminal operations, and the log line of a failed WebSocket read.
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/failure.hpp"
#include "websocket/websocket.hpp"

namespace wsc::server::ws {

// The controller side of a session's terminal.
using PtyHandle = asio::posix::stream_descriptor;

// A message this large is not worth keeping the memory of once it has been written.
inline constexpr std::size_t keptInputCapacity = 64 * 1024;

// Whether a terminal operation failed because the session closed the handle.
bool closedHere(const std::error_code& ec);

// A failed terminal operation, as the log shows it.
base::Failure ptyError(const char* op, const std::error_code& ec);

// A client that closes normally ends its session silently; going away, a vanished
// connection and every other failure are logged.
void logReadFailure(const websocket::Failure& f);

// Writes what the terminal takes of `input` now; `input` keeps what is left.
[[nodiscard]] std::optional<base::Failure> writeInputNow(PtyHandle& pty, std::string_view& input);

// Writes the rest of `input`, which the terminal did not take at once.
[[nodiscard]] asio::awaitable<std::optional<base::Failure>> writeInputLater(websocket::Conn& conn, PtyHandle& pty,
                                                                           std::string_view input);

}  // namespace wsc::server::ws
