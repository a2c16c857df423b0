#pragma once
// Starting a command on a new pseudo-terminal, and collecting it when it ends.
// Failures in pty/: a call returns std::optional<base::Failure> (base/failure.hpp), with what
// it made in an out-parameter.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "base/failure.hpp"

namespace wsc::pty {

// Cuts a command line at runs of white space (ASCII, and every Unicode white-space
// character when the text holds bytes above 0x7F). No quoting, no expansion.
std::vector<std::string> splitWords(std::string_view text);

// Finds the program for a first word: a word with "/" is the path itself; otherwise the
// directories of PATH are searched in order, refusing one reached through a relative directory.
// Puts the program's path in `found`, or fails with a text such as
// `exec: "nope": executable file not found in $PATH`.
[[nodiscard]] std::optional<base::Failure> lookPath(const std::string& word, std::string& found);

struct Started {
  int fd = -1;        // the controller side: non-blocking, close-on-exec
  pid_t pid = -1;
  int pidfd = -1;     // the program's pidfd (close-on-exec), or -1 when no descriptor was left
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

// Waits, inside the event loop of `ex`, for `pid` to end and collects it, so no finished
// child stays behind. Takes over `pidfd` and collects the program as soon as the pidfd turns
// readable; without one (-1) the pid is looked at from time to time instead. Installs no signal handler. `collected`, when given, is told
// how the command ended, once, on that event loop; the collection goes on whether or not
// anyone still listens, so it should hold no more than a weak reference to its listener.
void collectWhenDone(const asio::any_io_executor& ex, pid_t pid, int pidfd,
                     std::function<void(const Ending&)> collected = {});

}  // namespace wsc::pty
