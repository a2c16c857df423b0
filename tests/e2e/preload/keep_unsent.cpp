// Preloaded into a server that a test runs as its own reference: setsockopt ignores
// TCP_NOTSENT_LOWAT, so the server's sockets keep the kernel's default, no limit on what
// they hold unsent. Everything else goes to the C library.
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  using Setsockopt = int (*)(int, int, int, const void*, socklen_t);
  static auto next = reinterpret_cast<Setsockopt>(::dlsym(RTLD_NEXT, "setsockopt"));
  if (level == IPPROTO_TCP && name == TCP_NOTSENT_LOWAT) return 0;
  return next(fd, level, name, value, len);
}
