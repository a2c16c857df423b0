#pragma once
// The cheapest relay: the keystroke round trip through a process of one thread that only
// passes bytes between a loopback TCP connection and a terminal, with no protocol at all.
#include <string>
#include <vector>

namespace wsc::bench {

// `count` round trips of one byte from a TCP client through a relay process to argv on a new
// terminal (which must print "R" once raw, then echo what it reads) and back. The relay waits
// as the server's event loops do: after passing client input on it checks for events without
// sleeping for up to 50 µs, for the next two rounds of events, and sleeps in epoll otherwise.
// Returns each round trip in seconds.
std::vector<double> relayRoundTrips(const std::vector<std::string>& argv, int count);

}  // namespace wsc::bench
