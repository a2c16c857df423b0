#pragma once
// Waiting for a quiet socket to have something to read, without a buffer for it.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <system_error>

namespace wsc::net {

// Returns once bytes or the end of the stream wait on `socket` (non-blocking), with no error
// then; or with the failure the socket reports. Checking first matters: the event loop reports
// readiness once, when it changes, and it may have changed while no wait was pending (a
// keep-alive client sending its next request while the response was being handled). A reset
// shows only to the first receive, so the check's failure is what is returned.
asio::awaitable<std::error_code> waitReadable(asio::ip::tcp::socket& socket);

}  // namespace wsc::net
