#pragma once
// Whether a connection has ended, asked of the socket without reading from it.

namespace wsc::net {

// Whether the peer of the connected socket `fd` has shut down its side or reset the
// connection (or `fd` is no socket any more), even while bytes it sent earlier are still
// unread. Answers at once; waits for nothing.
bool hungUp(int fd);

}  // namespace wsc::net
