#pragma once
// The listening socket: created, bound and listening, with the options every listener gets.
#include <string>

#include "http/server.hpp"
#include "http/unique_fd.hpp"

namespace wsc::http {

struct Listener {
  UniqueFd fd;
  int family = 0;
  unsigned short port = 0;
};

// Listens at `addr`; on failure returns the full text ("listen tcp :8080: bind: ...").
std::string openListener(const std::string& addr, Listener& out);

// Bytes an accepted socket may hold that TCP has not sent yet. Beyond it the socket stops
// taking writes, so output that a slow or stalled client has not taken waits in the
// session's own bounded queue, and the command behind it, instead of in the kernel: a
// Ctrl-C then reaches the screen after this much, not after megabytes. It does not limit
// what is in flight, so a link with a long round trip stays full.
inline constexpr int kUnsentLimit = 16 * 1024;

// Gives an accepted socket its options: no Nagle delay, TCP keep-alive probes and the
// unsent limit above.
void configureAccepted(int fd);

}  // namespace wsc::http
