#pragma once
// Closing a connection without losing what it has sent.
#include <asio/ip/tcp.hpp>

namespace wsc::net {

// Closes `socket` once what it has sent has had its chance to arrive: sending ends (the peer
// reads the end of the stream after the last byte), and what the peer still sends is read and
// dropped until it closes its side, fails, or lingerLimit has passed, at most lingerBytes of it.
// Closing a socket with unread bytes in it resets the connection, and the reset throws away
// whatever the kernel had not yet delivered: a client whose last input arrived after the
// server stopped reading would lose the end of its output. Runs on the socket's executor;
// returns at once (without memory for the wait, the socket is closed at once).
void lingerAndClose(asio::ip::tcp::socket socket) noexcept;

}  // namespace wsc::net
