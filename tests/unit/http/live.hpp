#pragma once
// A real server on a loopback port for the tests, and a small blocking client for it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.hpp"
#include "http/request.hpp"
#include "http/server.hpp"
#include "log/log.hpp"

namespace wsc::http::testing {

// Serves `router` on `addr` in a thread of its own until destroyed.
class LiveServer {
 public:
  LiveServer(const Router& router, const std::string& addr = "127.0.0.1:0") {
    if (auto failed = Server::listen(addr, router, server_)) throw std::runtime_error(failed->text);
    thread_ = std::thread([this] { result_ = server_->serve(); });
  }
  ~LiveServer() {
    server_->stop();
    thread_.join();
  }
  unsigned short port() const { return server_->port(); }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::optional<base::Failure> result_;
};

struct Response {
  std::string statusLine;
  int status = 0;
  std::vector<Header> headers;
  std::string body;

  std::string header(std::string_view name) const {
    for (const Header& h : headers) {
      if (base::equalFold(h.name, name)) return h.value;
    }
    return "<none>";
  }
};

class Client {
 public:
  explicit Client(unsigned short port, int family = AF_INET) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_storage sa{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&sa);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0) throw std::runtime_error("connect failed");
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next response, or nothing when the connection ends (or stays silent for 5 s) first.
  // `head`: a response to HEAD, whose Content-Length announces no body.
  std::optional<Response> read(bool head = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Response r;
    std::string block = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    std::size_t eol = block.find("\r\n");
    r.statusLine = block.substr(0, eol);
    if (r.statusLine.size() >= 12) r.status = std::stoi(r.statusLine.substr(9, 3));
    for (std::size_t pos = eol + 2; pos < block.size();) {
      std::size_t next = block.find("\r\n", pos);
      std::string line = block.substr(pos, next - pos);
      std::size_t colon = line.find(": ");
      r.headers.push_back({line.substr(0, colon), line.substr(colon + 2)});
      pos = next + 2;
    }
    std::string length = r.header("Content-Length");
    std::size_t want = head || length == "<none>" ? 0 : std::stoul(length);
    while (buf_.size() < want) {
      if (!fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, want);
    buf_.erase(0, want);
    return r;
  }

  // Whether the server closed the connection (rather than sending more or staying silent
  // for `waitMs`).
  bool closedByServer(int waitMs = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

  // Whether the connection is open and silent for `waitMs`.
  bool silentFor(int waitMs) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, waitMs) == 0;
  }

  std::string rest() {
    while (fill()) {
    }
    return std::exchange(buf_, "");
  }

  int fd() const { return fd_; }

 private:
  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
};

// Sends standard error to a file while alive; `text()` reads what was written there.
class CapturedStderr {
 public:
  CapturedStderr() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    file_ = std::tmpfile();
    ::dup2(fileno(file_), 2);
  }
  ~CapturedStderr() {
    log::flush(std::chrono::seconds(10));
    ::dup2(saved_, 2);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string text() {
    log::flush(std::chrono::seconds(10));  // lines go out through the log's writer thread
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(fileno(file_), buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int saved_;
  std::FILE* file_;
};

}  // namespace wsc::http::testing
