#include "http/server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "base/errno_text.hpp"
#include "http/connection.hpp"
#include "log/log.hpp"
#include "net/awaiting.hpp"
#include "net/event_loop.hpp"
#include "net/listener.hpp"
#include "net/loop_count.hpp"

namespace wsc::http {
namespace {

// Accept failures that pass: the server waits a little and accepts again.
bool temporary(int err) {
  switch (err) {
    case EINTR:
    case ETIMEDOUT:
    case EMFILE:
    case ENFILE:
    case ECONNRESET:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

// 5ms after the first failure in a row, doubling with each further one, at most 1s.
std::chrono::milliseconds retryDelay(int failuresBefore) {
  std::chrono::milliseconds delay(5);
  for (int i = 0; i < failuresBefore && delay < std::chrono::seconds(1); ++i) delay *= 2;
  return std::min<std::chrono::milliseconds>(delay, std::chrono::seconds(1));
}

std::string delayText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

void* runLoopThread(void* loop) {
  net::runLoop(*static_cast<asio::io_context*>(loop), net::kLoopPoll);
  return nullptr;
}

// Starts a thread that runs `loop`, or throws why it cannot.
pthread_t startLoopThread(asio::io_context& loop) {
  pthread_attr_t attr;
  int err = ::pthread_attr_init(&attr);
  if (err != 0) throw std::system_error(err, std::generic_category(), "thread");
  ::pthread_attr_setstacksize(&attr, net::loopStackSize);  // why: net/loop_count.hpp
  pthread_t thread;
  err = ::pthread_create(&thread, &attr, runLoopThread, &loop);
  ::pthread_attr_destroy(&attr);
  if (err != 0) throw std::system_error(err, std::generic_category(), "thread");
  return thread;
}

}  // namespace

struct Server::Impl {
  std::string addr;
  const Router& router;
  net::Listener listener;
  // One event loop per CPU the process may use (net/loop_count.hpp); loops[0] is run by the
  // thread that calls serve() and also carries the accept loop.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::size_t wanted;     // the loops the server set out to run
  std::string shortfall;  // why fewer were made, when they were
  asio::ip::tcp::acceptor acceptor;
  std::atomic<bool> stopping{false};
  std::size_t next = 0;

  Impl(std::string a, const Router& r, net::Listener l, std::vector<std::unique_ptr<asio::io_context>> ls,
       std::size_t w, std::string why)
      : addr(std::move(a)), router(r), listener(std::move(l)), loops(std::move(ls)), wanted(w),
        shortfall(std::move(why)), acceptor(*loops[0]) {}

  // Each loop gets its socket and timer machinery (epoll, eventfd, timerfd) now, while
  // descriptors are there, rather than with its first connection, when the process may have
  // run out of them. Makes as many of `count` as it can; `failed` tells why it stopped short.
  static std::vector<std::unique_ptr<asio::io_context>> makeLoops(std::size_t count, std::string& failed) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    try {
      out.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        auto loop = std::make_unique<asio::io_context>(1);
        asio::ip::tcp::socket socket(*loop);
        asio::steady_timer timer(*loop);
        out.push_back(std::move(loop));
      }
    } catch (const std::exception& e) {
      failed = e.what();
    }
    return out;
  }

  // Starts a thread for each loop after the first; one that cannot be started ends the
  // count there, and the loops beyond are given up before any connection reaches them.
  void startThreads(std::vector<pthread_t>& threads,
                    std::vector<asio::executor_work_guard<asio::io_context::executor_type>>& guards) {
    try {
      threads.reserve(loops.size());
      guards.reserve(loops.size());
      for (std::size_t i = 1; i < loops.size(); ++i) {
        guards.push_back(asio::make_work_guard(*loops[i]));
        try {
          threads.push_back(startLoopThread(*loops[i]));
        } catch (...) {
          guards.pop_back();
          throw;
        }
      }
    } catch (const std::exception& e) {
      shortfall = e.what();
    }
    loops.resize(threads.size() + 1);
    if (loops.size() < wanted) {
      log::line("Running", loops.size(), "of", wanted, "event loops:", shortfall);
    }
  }

  // Hands an accepted socket to the next event loop, where its coroutine will live.
  void dispatch(int fd, int family) {
    asio::io_context& loop = *loops[next++ % loops.size()];
    serveConnection(loop, base::UniqueFd(fd), family, router);
  }

  asio::awaitable<std::optional<base::Failure>> acceptLoop();
};

asio::awaitable<std::optional<base::Failure>> Server::Impl::acceptLoop() {
  asio::steady_timer pause(*loops[0]);
  int failures = 0;
  while (!stopping) {
    sockaddr_storage sa;
    socklen_t len = sizeof sa;
    int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      failures = 0;
      net::configureAccepted(fd);
      dispatch(fd, sa.ss_family);
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Nothing pending: wait until a connection is.
      auto [ec] = co_await acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, net::noThrow);
      if (ec && !stopping) co_return base::Failure{"accept tcp " + addr + ": " + ec.message()};
      continue;
    }
    if (!temporary(err)) co_return base::Failure{"accept tcp " + addr + ": accept: " + base::errnoText(err)};
    std::chrono::milliseconds delay = retryDelay(failures++);
    log::stampedError("http: Accept error: " + base::errnoText(err) + "; retrying in " + delayText(delay));
    pause.expires_after(delay);
    co_await pause.async_wait(net::noThrow);
  }
  co_return std::nullopt;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::optional<base::Failure> Server::listen(const std::string& addr, const Router& router,
                                            std::unique_ptr<Server>& out) {
  try {
    // The loops come first, so that once the port takes connections every descriptor the
    // server keeps is there already. They are sized with the open-files limit the server
    // runs with (Start raises it before).
    const std::size_t wanted = net::loopCountForThisProcess();
    std::string shortfall;
    auto loops = Impl::makeLoops(wanted, shortfall);
    if (loops.empty()) return base::Failure{"listen tcp " + addr + ": event loop: " + shortfall};
    net::Listener listener;
    if (auto failed = net::openListener(addr, listener)) return failed;
    int family = listener.family;
    int fd = listener.fd.get();
    auto impl = std::make_unique<Impl>(addr, router, std::move(listener), std::move(loops), wanted,
                                       std::move(shortfall));
    std::error_code ec;
    impl->acceptor.assign(family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (ec) return base::Failure{"listen tcp " + addr + ": " + ec.message()};
    impl->listener.fd.release();  // the acceptor owns it now
    out.reset(new Server(std::move(impl)));
    return std::nullopt;
  } catch (const std::exception& e) {
    return base::Failure{"listen tcp " + addr + ": " + e.what()};
  }
}

unsigned short Server::port() const { return impl_->listener.port; }

std::optional<base::Failure> Server::serve() {
  Impl& s = *impl_;
  std::vector<pthread_t> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::optional<base::Failure> result;
  try {
    s.startThreads(threads, guards);
    asio::co_spawn(*s.loops[0], s.acceptLoop(), [&](std::exception_ptr e, std::optional<base::Failure> r) {
      result = e ? base::Failure{"accept tcp " + s.addr + ": unexpected exception"} : std::move(r);
      for (auto& loop : s.loops) loop->stop();
    });
    net::runLoop(*s.loops[0], net::kLoopPoll);
  } catch (const std::exception& e) {
    result = base::Failure{"accept tcp " + s.addr + ": " + e.what()};
  }
  for (auto& loop : s.loops) loop->stop();
  for (pthread_t t : threads) ::pthread_join(t, nullptr);
  return result;
}

void Server::stop() {
  asio::post(*impl_->loops[0], [s = impl_.get()] {
    s->stopping = true;
    std::error_code ec;
    s->acceptor.close(ec);
  });
}

std::optional<base::Failure> listenAndServe(const std::string& addr, const Router& router) {
  std::unique_ptr<Server> server;
  if (auto failed = Server::listen(addr, router, server)) return failed;
  return server->serve();
}

}  // namespace wsc::http
