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

// Gives an accepted socket its options: no Nagle delay and TCP keep-alive probes.
void configureAccepted(int fd);

}  // namespace wsc::http
