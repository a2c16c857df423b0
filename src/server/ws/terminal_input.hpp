#pragma once
// The input side that both protocols share: writing the client's input to the terminal, and
// the log line of a failed WebSocket read, which ends it.
#include <asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "base/failure.hpp"
#include "pty/handle.hpp"
#include "websocket/websocket.hpp"

namespace wsc::server::ws {

// The controller side of a session's terminal, and its failure texts (pty/handle.hpp).
using PtyHandle = pty::Handle;
using pty::closedHere;
using pty::ptyError;

// A message this large is not worth keeping the memory of once it has been written.
inline constexpr std::size_t keptInputCapacity = 64 * 1024;

// A client that closes normally ends its session silently; going away, a vanished
// connection and every other failure are logged.
void logReadFailure(const websocket::Failure& f);

// Writes what the terminal takes of `input` now; `input` keeps what is left.
[[nodiscard]] std::optional<base::Failure> writeInputNow(PtyHandle& pty, std::string_view& input);

// Writes the rest of `input`, which the terminal did not take at once.
[[nodiscard]] asio::awaitable<std::optional<base::Failure>> writeInputLater(websocket::Conn& conn, PtyHandle& pty,
                                                                           std::string_view input);

}  // namespace wsc::server::ws
