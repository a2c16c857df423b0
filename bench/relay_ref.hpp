#pragma once
// The cheapest relay: the keystroke round trip through a process of one thread that only
// passes bytes between a loopback TCP connection and a terminal, with no protocol at all.
#include <memory>
#include <string>
#include <vector>

#include "echo_path.hpp"

namespace wsc::bench {

// Round trips of one byte from a TCP client through a relay process to argv on a new terminal
// (which must print "R" once raw, then echo what it reads) and back. The relay waits as the
// server's event loops do: after passing client input on it checks for events without
// sleeping for the next two rounds of events, for up to the server's windows
// (net::kLoopPoll: the terminal's answer, then the client's next message), and sleeps in
// epoll otherwise.
std::unique_ptr<EchoPath> relayEcho(const std::vector<std::string>& argv);

}  // namespace wsc::bench
