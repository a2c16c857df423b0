#pragma once
// The input side of one connection of a wsconsole.v2 session.
#include <asio/awaitable.hpp>
#include <memory>

namespace wsc::server::ws::v2 {

struct Session;
class Attachment;

// Sends the identity, lets the output catch up, and reads the client's messages until the
// connection ends, when it closes it and tells the session how it ended. A connection the
// session has moved on from is read on until it ends, and what it sends is ignored. Whatever
// escapes it ends the session.
asio::awaitable<void> serve(std::shared_ptr<Session> session, std::shared_ptr<Attachment> attachment);

}  // namespace wsc::server::ws::v2
