#pragma once
// The listening socket: created, bound and listening, with the options every listener gets.
// Failures in net/: a socket operation returns its std::error_code; every other call the
// failure's text, "" on success, with what it made in an out-parameter.
#include <string>

#include "net/unique_fd.hpp"

namespace wsc::net {

// A listen address taken apart: the host (empty for every local address) and the port.
struct ListenAddress {
  std::string host;
  unsigned short port = 0;
};

// Splits "host:port" and resolves the port (a decimal number 0..65535 with an optional "+",
// or a TCP service name). Returns "" or the failure's text without the "listen tcp: " prefix,
// such as "address 99999: invalid port".
std::string parseListenAddress(const std::string& addr, ListenAddress& out);

struct Listener {
  UniqueFd fd;
  int family = 0;
  unsigned short port = 0;
};

// Listens at `addr`; on failure returns the full text ("listen tcp :8080: bind: ...").
std::string openListener(const std::string& addr, Listener& out);

// Gives an accepted socket its options: no Nagle delay and TCP keep-alive probes.
void configureAccepted(int fd);

}  // namespace wsc::net
