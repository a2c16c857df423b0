#pragma once
// One connection of a wsconsole.v2 session, from the moment it is attached until it ends: its
// phase, what it has been sent, whether it was told the end, and whether it is still the one
// the session is attached to. It is the one place that closes its connection.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "server/ws/v2/hints.hpp"
#include "server/ws/v2/states.hpp"
#include "websocket/websocket.hpp"

namespace wsc::server::ws::v2 {

class Attachment {
 public:
  // `delivered`: the output the client already has (a resume's count).
  Attachment(std::shared_ptr<websocket::Conn> conn, std::uint64_t delivered)
      : conn_(std::move(conn)), delivered_(delivered) {}

  websocket::Conn& conn() const { return *conn_; }

  Phase phase() const { return phase_; }
  bool told() const { return told_; }
  // The output payload bytes handed to this connection, counted across the session's
  // connections.
  std::uint64_t delivered() const { return delivered_; }
  void delivered(std::uint64_t total) { delivered_ = total; }

  // The hints this connection asked for; none until its first `h`.
  HintsAsked& hints() { return hints_; }

  // Whether the session has moved on: to another connection, to none, or to its end. What a
  // superseded connection does, and what befalls it, no longer concerns the session.
  bool superseded() const { return superseded_; }

  // The session's transitions set these (Session::step).
  void enter(Phase phase, bool told) {
    phase_ = phase;
    told_ = told;
  }
  void supersede() { superseded_ = true; }

  // Closes the connection at once, without a close frame; closing twice is harmless.
  void close() { conn_->close(); }

  // A close frame that goes next (the messages queued that no write has started are
  // dropped), then the connection closed when the client answers or `limit` after the call at
  // the latest.
  asio::awaitable<void> closeWithin(int code, std::string_view reason, std::chrono::steady_clock::duration limit);

 private:
  std::shared_ptr<websocket::Conn> conn_;
  Phase phase_ = Phase::Greeting;
  bool told_ = false;
  bool superseded_ = false;
  std::uint64_t delivered_;
  HintsAsked hints_;
};

// A client that breaks the protocol, or whose resume cannot be, is told why (close 1008 with
// `reason`, logged) and let go once the close frame has left, or after closeWait at the
// latest: a client that reads nothing more cannot hold it open. A task of its own may run it:
// the reason is then one of the fixed texts.
asio::awaitable<void> refuse(std::shared_ptr<Attachment> attachment, std::string_view reason);

}  // namespace wsc::server::ws::v2
