// wsconsole: an interactive terminal over a WebSocket.
// Start-up: read -port and -cmd, refuse a start without them, hand over to the server.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "cli/options.hpp"
#include "log/log.hpp"
#include "server/server.hpp"

int main(int argc, char** argv) {
  // With no argument vector at all the program has no name to show; treat it as a start
  // without options.
  std::string program = argc > 0 ? argv[0] : "wsconsole";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  auto opts = wsc::cli::readOptions(args);
  using Outcome = wsc::cli::Options::Outcome;
  if (opts.outcome == Outcome::Help) {
    wsc::log::writeAll(2, wsc::cli::usage(program));
    return 0;
  }
  if (opts.outcome == Outcome::Failure) {
    wsc::log::writeAll(2, opts.message + "\n" + wsc::cli::usage(program));
    return 2;
  }
  if (opts.port.empty()) wsc::log::fatal("Port argument is required");
  if (opts.cmd.empty()) wsc::log::fatal("Command argument is required");

  // A log reader that goes away must not take the server and every session with it: a line
  // that cannot be written is lost alone. Started commands get the default action back.
  ::signal(SIGPIPE, SIG_IGN);

  // A message of several MiB (a client may send up to 16 MiB, or a small one that inflates
  // to that) gets memory of its own that goes back to the system when it is freed. Left to
  // itself the allocator raises this threshold after the first such free and then keeps
  // those buffers in its heaps for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Under an address-space limit every thread allocates from the one main heap: a heap of a
  // thread's own reserves 64 MiB of address space, and a thread that cannot get one maps a
  // page of its own for each allocation, which soon uses up what the limit leaves.
  rlimit space{};
  if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) mallopt(M_ARENA_MAX, 1);

  const auto failed = wsc::server::Start(":" + opts.port, opts.cmd);
  wsc::log::fatal("Error starting server: " + wsc::base::failureText(failed));
}
