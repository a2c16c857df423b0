#pragma once
// The output side of a wsconsole.v2 session: the terminal read for the session's whole life,
// its output kept until the client acknowledges it and sent to the attached connection once
// that connection has everything before it; then the command's end.
#include <asio/awaitable.hpp>
#include <memory>

namespace wsc::server::ws::v2 {

struct Session;
class Attachment;

// Reads the terminal for the session's whole life, whichever connection it is attached to,
// and while it has none: the output it reads waits in the kept output, within the window.
asio::awaitable<void> pumpOutput(std::shared_ptr<Session> session);

// The session's hint clock: sleeps until the oldest input write whose echo is not yet
// acknowledged falls due, then has the output pump, if it waits for the terminal, look at it
// (its read covers the write and sends the acknowledgement). Whoever changes when that is
// cancels its sleep. It ends with the session.
asio::awaitable<void> keepHintTime(std::shared_ptr<Session> session);

// Sends a connection that resumed the session the kept output it lacks, while the output pump
// keeps what it reads; from then on the pump sends live.
asio::awaitable<void> catchUp(std::shared_ptr<Session> session, std::shared_ptr<Attachment> attachment);

}  // namespace wsc::server::ws::v2
