#pragma once
// The server under test: started on a free loopback port with a given command, ended by pid.
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace wsc::bench {

class Server {
 public:
  // Starts `binary -port P -cmd cmd` with its output appended to `logPath`, and waits until
  // it accepts connections on 127.0.0.1:P.
  Server(const std::string& binary, const std::string& cmd, const std::string& logPath);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Ends the server (SIGTERM, then SIGKILL after 5 s) and collects the commands it left.
  void stop();

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string logPath_;
};

}  // namespace wsc::bench
