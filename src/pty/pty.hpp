#pragma once
// Starting a command on a new pseudo-terminal, and collecting it when it ends.
// Failures in pty/: a call returns std::optional<base::Failure> (base/failure.hpp), with what
// it made in an out-parameter.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "base/failure.hpp"
#include "base/unique_fd.hpp"

namespace wsc::pty {

// Cuts a command line at runs of white space (ASCII, and every Unicode white-space
// character when the text holds bytes above 0x7F). No quoting, no expansion.
std::vector<std::string> splitWords(std::string_view text);

// Finds the program for a first word: a word with "/" is the path itself; otherwise the
// directories of PATH are searched in order, refusing one reached through a relative directory.
// Puts the program's path in `found`, or fails with a text such as
// `exec: "nope": executable file not found in $PATH`.
[[nodiscard]] std::optional<base::Failure> lookPath(const std::string& word, std::string& found);

// A started command that no collection has taken over yet: its pid, and the pidfd from its
// start (close-on-exec; none when no descriptor was left for one). collectWhenDone takes it
// over. One dropped before that, when something fails between the start and the collection,
// ends its command with SIGKILL and collects it there and then: a command whose session never
// began has no one to serve, and nothing else would ever collect it.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, base::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), pidfd_(std::move(o.pidfd_)) {}
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { end(); }

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }  // -1 for none

  // The pidfd, now the caller's; the command stays this object's to collect.
  base::UniqueFd takePidfd() { return std::move(pidfd_); }
  // Lets go of the command once a collection has been set up for it.
  void release() {
    pid_ = -1;
    pidfd_.reset();
  }

 private:
  void end() noexcept;

  pid_t pid_ = -1;
  base::UniqueFd pidfd_;
};

struct Started {
  base::UniqueFd fd;  // the controller side: non-blocking, close-on-exec
  Child child;
};
// Starts words[0] with the arguments words (words[0] as written first) as the leader of a
// new session whose controlling terminal, standard input, output and error are the far side
// of a new pseudo-terminal. No window size is set. The server's environment and working
// directory are passed on; no other descriptor is inherited.
// Puts the program in `out`, or fails when nothing was started (`out` is then left as it was).
[[nodiscard]] std::optional<base::Failure> start(const std::vector<std::string>& words, Started& out);

// Raises the soft open-files limit to the hard one; started commands get the original back.
void raiseOpenFileLimit();

// How a collected command ended.
struct Ending {
  enum class How { Unknown, Exited, Signaled };
  How how = How::Unknown;  // Unknown: something else collected it first
  int number = 0;          // the exit status, or the number of the signal that ended it
};

// Waits, inside the event loop of `ex`, for the command to end and collects it, so no finished
// child stays behind. Collects it as soon as its pidfd turns readable; without one the pid is
// looked at from time to time instead. Installs no signal handler. `collected`, when given, is
// told how the command ended, once, on that event loop; the collection goes on whether or not
// anyone still listens, so it should hold no more than a weak reference to its listener. When
// the wait cannot be set up (an exception), `child` is dropped with it and ends its command.
void collectWhenDone(const asio::any_io_executor& ex, Child child, std::function<void(const Ending&)> collected = {});

}  // namespace wsc::pty
