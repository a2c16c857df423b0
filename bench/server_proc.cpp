#include "server_proc.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "common.hpp"

extern char** environ;

namespace wsc::bench {
namespace {

std::uint16_t freePort() {
  std::uint16_t port = 0;
  ::close(bindLoopback(port));
  return port;
}

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string tail(const std::string& path) {
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.size() > 600 ? all.substr(all.size() - 600) : all;
}

}  // namespace

Server::Server(const std::string& binary, const std::string& cmd, const std::string& logPath)
    : port_(freePort()), logPath_(logPath) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string portText = std::to_string(port_);
  std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>("-port"),
                             portText.data(), const_cast<char*>("-cmd"),
                             const_cast<char*>(cmd.c_str()), nullptr};
  int err = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    errno = err;
    fail("starting " + binary, true);
  }
  // Generous: a server under a profiler starts slowly.
  double deadline = now() + 30.0;
  while (!accepts(port_)) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      fail("the server ended at start-up; its log ends with:\n" + tail(logPath_));
    }
    if (now() > deadline) {
      stop();
      fail("the server did not listen within 30 s");
    }
    sleepFor(0.005);
  }
}

Server::~Server() { stop(); }

void Server::stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  reapPids({pid_}, 5.0);
  pid_ = -1;
  reapOrphans(10.0);
}

}  // namespace wsc::bench
