#include "net/listener.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/digits.hpp"
#include "base/errno_text.hpp"

namespace wsc::net {
namespace {

std::optional<base::Failure> resolvePort(const std::string& text, unsigned short& port) {
  if (text.empty()) {
    port = 0;
    return std::nullopt;
  }
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (base::allDigits(digits)) {
    const auto value = base::parseDecimal(digits, 65535);
    if (negative || !value) return base::Failure{"address " + text + ": invalid port"};
    port = static_cast<unsigned short>(*value);
    return std::nullopt;
  }
  servent entry{};
  servent* found = nullptr;
  char buf[4096];
  if (getservbyname_r(text.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return base::Failure{"lookup tcp/" + text + ": unknown port"};
  }
  port = ntohs(static_cast<std::uint16_t>(found->s_port));
  return std::nullopt;
}

int systemBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long n = 0;
  // The system's own limit is used up to 65535; a file that cannot be read or holds no positive
  // number gives SOMAXCONN instead.
  if (in >> n && n > 0) return static_cast<int>(std::min<long>(n, 65535));
  return SOMAXCONN;
}

base::Failure failure(const std::string& addr, const char* call, int err) {
  return {"listen tcp " + addr + ": " + call + ": " + base::errnoText(err)};
}

base::Failure badAddress(const std::string& addr, const char* why) { return {"address " + addr + ": " + why}; }

struct SocketAddress {
  sockaddr_storage sa;
  socklen_t len;
};

// The address of host (empty: the wildcard of `family`) and port. The host is a literal of
// `family`, as literalFamily found.
SocketAddress socketAddress(const std::string& host, int family, unsigned short port) {
  SocketAddress out;
  std::memset(&out.sa, 0, sizeof out.sa);
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.sa);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_any;
    out.len = sizeof *a;
    if (!host.empty()) inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    return out;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&out.sa);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  a->sin_addr.s_addr = htonl(INADDR_ANY);
  out.len = sizeof *a;
  if (!host.empty()) inet_pton(AF_INET, host.c_str(), &a->sin_addr);
  return out;
}

// The step of a listener's set-up that failed, and its errno.
struct FailedStep {
  const char* call;
  int err;
};

// One attempt with `family`.
std::optional<FailedStep> tryListen(const ListenAddress& where, int family, Listener& out) {
  auto [sa, len] = socketAddress(where.host, family, where.port);
  const char* call = "";
  base::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  int on = 1;
  int off = 0;
  if (fd.get() < 0) {
    call = "socket";
  } else if (family == AF_INET6 && where.host.empty() &&
             ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    call = "setsockopt";
  } else if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    call = "setsockopt";
  } else if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    call = "bind";
  } else if (::listen(fd.get(), systemBacklog()) != 0) {
    call = "listen";
  } else {
    len = sizeof sa;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    out.port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
    out.family = family;
    out.fd = std::move(fd);
    return std::nullopt;
  }
  return FailedStep{call, errno};
}

// An empty host counts as IPv6, so the wildcard is tried as a dual-stack socket first; 0 means the
// host is no IP address.
int literalFamily(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  if (host.empty() || inet_pton(AF_INET6, host.c_str(), &a6) == 1) return AF_INET6;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return AF_INET;
  return 0;
}

}  // namespace

std::optional<base::Failure> parseListenAddress(const std::string& addr, ListenAddress& out) {
  std::string host;
  std::string port;
  if (!addr.empty() && addr.front() == '[') {
    std::size_t close = addr.find(']');
    if (close == std::string::npos) return badAddress(addr, "missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return badAddress(addr, "missing port in address");
    // For "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters from 1,
    // "::1", and the port starts at 6.
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    std::size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return badAddress(addr, "missing port in address");
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    // An IPv6 host needs brackets: "::1:80" splits at its last colon into "::1" and "80" and is
    // refused here.
    if (host.find(':') != std::string::npos) return badAddress(addr, "too many colons in address");
  }
  if (port.find_first_of("[]") != std::string::npos) return badAddress(addr, "unexpected bracket in address");
  if (literalFamily(host) == 0) return base::Failure{"lookup " + host + ": only IP addresses are served, not host names"};
  out.host = host;
  return resolvePort(port, out.port);
}

std::optional<base::Failure> openListener(const std::string& addr, Listener& out) {
  ListenAddress where;
  if (auto failed = parseListenAddress(addr, where)) return base::Failure{"listen tcp: " + failed->text};
  int family = literalFamily(where.host);
  auto failed = tryListen(where, family, out);
  if (!failed) return std::nullopt;
  // Without IPv6 in the system the wildcard listener is IPv4 only.
  bool noV6 = family == AF_INET6 && where.host.empty() &&
              ((std::strcmp(failed->call, "socket") == 0 && failed->err == EAFNOSUPPORT) ||
               (std::strcmp(failed->call, "bind") == 0 && failed->err == EADDRNOTAVAIL));
  if (noV6) failed = tryListen(where, AF_INET, out);
  if (!failed) return std::nullopt;
  return failure(addr, failed->call, failed->err);
}

void configureAccepted(int fd) {
  int on = 1;
  // A silent peer is probed after 15 idle seconds, then every 15; with 9 probes unanswered the
  // connection fails after about 15 + 9 * 15 = 150 seconds.
  int idle = 15;
  int interval = 15;
  int count = 9;
  int unsent = unsentLimit;
  // Failures here leave a working connection without the option; nothing to report.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace wsc::net
