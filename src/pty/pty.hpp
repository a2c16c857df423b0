#pragma once
// Starting a command on a new pseudo-terminal, and collecting it when it ends.
// Failures in pty/: the failure's text, "" on success; a call that makes something returns
// it in a result whose `error` field holds that text (lookPath, start), the others return it.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

namespace wsc::pty {

// Cuts a command line at runs of white space (ASCII, and every Unicode white-space
// character when the text holds bytes above 0x7F). No quoting, no expansion.
std::vector<std::string> splitWords(std::string_view text);

struct Lookup {
  std::string path;   // the program's path when found
  std::string error;  // e.g. `exec: "nope": executable file not found in $PATH`
};
// Finds the program for a first word: a word with "/" is the path itself; otherwise the
// directories of PATH are searched in order, refusing one reached through a relative directory.
Lookup lookPath(const std::string& word);

struct Started {
  int fd = -1;        // the controller side: non-blocking, close-on-exec
  pid_t pid = -1;
  int pidfd = -1;     // the program's pidfd (close-on-exec), or -1 when no descriptor was left
  std::string error;  // set when nothing was started
};
// Starts words[0] with the arguments words (words[0] as written first) as the leader of a
// new session whose controlling terminal, standard input, output and error are the far side
// of a new pseudo-terminal. No window size is set. The server's environment and working
// directory are passed on; no other descriptor is inherited.
Started start(const std::vector<std::string>& words);

// Raises the soft open-files limit to the hard one; started commands get the original back.
void raiseOpenFileLimit();

// Waits, inside the event loop of `ex`, for `pid` to end and collects it, so no finished
// child stays behind. Takes over `pidfd` and waits on it; without one (-1) the pid is looked
// at from time to time instead. Installs no signal handler.
void collectWhenDone(const asio::any_io_executor& ex, pid_t pid, int pidfd);

}  // namespace wsc::pty
