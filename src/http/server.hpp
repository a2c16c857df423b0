#pragma once
// The HTTP/1.x server: listens on ":port", accepts on the calling thread and serves every
// connection as a coroutine on one of the event loops (one per CPU it may use, see
// net/loop_count.hpp).
// Failures in http/: a reader of bytes returns its state (ParseResult); a socket operation its
// std::error_code; every other call std::optional<base::Failure> (base/failure.hpp).
#include <memory>
#include <optional>
#include <string>

#include "base/failure.hpp"

namespace wsc::http {

class Router;

// Listens on `addr` (":" followed by a port number or service name) and serves requests
// through `router` until accepting fails for good. Returns that failure, for example
// "listen tcp :8080: bind: address already in use". Never returns while serving.
[[nodiscard]] std::optional<base::Failure> listenAndServe(const std::string& addr, const Router& router);

// The server behind listenAndServe, in two steps so that a caller (a test) can learn the
// bound port and stop the server.
class Server {
 public:
  // Creates the listening socket and the server on it in `out`. Fails as listenAndServe would.
  [[nodiscard]] static std::optional<base::Failure> listen(const std::string& addr, const Router& router,
                                                           std::unique_ptr<Server>& out);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (the system's choice for port 0).
  unsigned short port() const;

  // Runs the event loops and accepts on the calling thread until accepting fails for good
  // (returning that failure) or stop() is called (returning nothing).
  [[nodiscard]] std::optional<base::Failure> serve();

  // Makes serve() return; safe from any thread, once serve() has been entered or before.
  void stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wsc::http
