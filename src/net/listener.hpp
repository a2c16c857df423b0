#pragma once
// The listening socket: created, bound and listening, with the options every listener gets.
// Failures in net/: a socket operation returns its std::error_code; every other call
// std::optional<base::Failure> (base/failure.hpp).
#include <optional>
#include <string>

#include "base/failure.hpp"
#include "base/unique_fd.hpp"

namespace wsc::net {

// A listen address taken apart: the host (empty for every local address) and the port.
struct ListenAddress {
  std::string host;
  unsigned short port = 0;
};

// Splits "host:port" and resolves the port (a decimal number 0..65535 with an optional "+",
// or a TCP service name). A failure's text has no "listen tcp: " prefix, such as
// "address 99999: invalid port".
[[nodiscard]] std::optional<base::Failure> parseListenAddress(const std::string& addr, ListenAddress& out);

struct Listener {
  base::UniqueFd fd;
  int family = 0;
  unsigned short port = 0;
};

// Listens at `addr`; a failure has the full text ("listen tcp :8080: bind: ...").
[[nodiscard]] std::optional<base::Failure> openListener(const std::string& addr, Listener& out);

// Bytes an accepted socket may hold that TCP has not sent yet. Beyond it the socket stops
// taking writes, so output that a slow or stalled client has not taken waits in the
// session's own bounded queue, and the command behind it, instead of in the kernel: a
// Ctrl-C then reaches the screen after this much, not after megabytes. It does not limit
// what is in flight, so a link with a long round trip stays full.
inline constexpr int unsentLimit = 16 * 1024;

// Gives an accepted socket its options: no Nagle delay, TCP keep-alive probes and the
// unsent limit above.
void configureAccepted(int fd);

}  // namespace wsc::net
