#pragma once
// Connections that open a wsconsole.v2 session or resume one: what their request's query
// asks for, their refusal, and the resume itself, which attaches the connection to the
// session it names.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/ws/v2/registry.hpp"
#include "websocket/websocket.hpp"

namespace wsc::server::ws::v2 {

// Whether the query of a wsconsole.v2 request asks to resume a session (a `resume` among its
// `&`-separated parameters, with a value or without).
bool wantsResume(std::string_view query);

// The window a new session's request asks for (`window=N` among its parameters, read as the
// payload of a `w` message), put in `window`; the close reason when it is not one. A request
// without the parameter leaves `window` as it is.
[[nodiscard]] std::optional<std::string> windowInQuery(std::string_view query, std::uint64_t& window);

// Refuses a connection that is attached to no session (close 1008, see refuse in
// attachment.hpp).
asio::awaitable<void> refuse(std::shared_ptr<websocket::Conn> conn, std::string_view reason);

// Serves a connection opened to resume a session of `sessions`: reads its request, refuses
// it or moves it to the session's loop, where it is attached to the session. Starts nothing.
//
// The connection reads the request on the loop it arrived on, then leaves that loop
// (websocket::Conn::handOver) and goes on on the session's, so all of a session's work stays
// on one thread.
asio::awaitable<void> resume(std::shared_ptr<websocket::Conn> conn, std::shared_ptr<Registry> sessions);

}  // namespace wsc::server::ws::v2
