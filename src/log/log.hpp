#pragma once
// Log lines on standard output; fatal and other stamped error lines on standard error.
//
// Log and stamped error lines are handed to one writer thread through a bounded queue, so that a
// reader of standard output or error that stalls never holds up an event loop. Lines leave
// in the order they were handed over, each in one piece; when the queue is full, lines are
// dropped, and once the writer gets through again one line tells how many were lost.
// Failures in log/: none come back to the caller (only flush says whether everything got
// out); a line that cannot be written is lost.
#include <chrono>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

namespace wsc::log {

// The local date and time as "YYYY/MM/DD hh:mm:ss " (with the trailing space).
std::string stamp();

// Writes `text` to `fd` at once from the calling thread, retrying after EINTR or a partial
// write and waiting while a non-blocking descriptor is full. A failure loses the text.
void writeAll(int fd, std::string_view text);

// `text` with every control character written out, so that no text can end a log line, start
// another or send escape sequences to a terminal: line feed, carriage return and tab as \n,
// \r and \t, other C0 characters and DEL as \xNN, the C1 characters U+0080 to U+009F as \uNNNN,
// and each byte that is not part of valid UTF-8 as \xNN. Everything else, printable ASCII and
// other UTF-8 characters, is kept as it is.
std::string printable(std::string_view text);

// The bytes of lines that may wait for the writer before lines are dropped.
inline constexpr std::size_t queuedBytesLimit = 4 * 1024 * 1024;

// Waits until every line handed over before the call has been written, or `limit` has passed.
// Returns whether everything was written.
bool flush(std::chrono::milliseconds limit);

// Hands one line for `fd` to the writer.
void queue(int fd, std::string text);

namespace detail {
inline void append(std::string& out, std::string_view s) { out.append(printable(s)); }
inline void append(std::string& out, const char* s) { append(out, std::string_view(s)); }
inline void append(std::string& out, const std::string& s) { append(out, std::string_view(s)); }
template <std::integral T>
void append(std::string& out, T v) { out.append(std::to_string(v)); }
}  // namespace detail

// One log line: the operands in plain text (control characters written out, see printable),
// one space between any two, a newline at the end.
template <typename... Ts>
void line(const Ts&... operands) {
  std::string out;
  bool first = true;
  ((out.append(first ? "" : " "), first = false, detail::append(out, operands)), ...);
  out.push_back('\n');
  queue(1, std::move(out));
}

// The fatal line: date and time, the message, a newline; then the process exits with status 1
// at once, with no clean-up. Lines handed over before it are given a moment to get out first.
[[noreturn]] void fatal(std::string_view message);

// Ends the process with `status` at once, with no clean-up, once the lines handed over before
// have been written or a moment has passed.
[[noreturn]] void exitAfterFlush(int status);

// A line on standard error stamped with the date and time, in the fatal line's form, without
// exiting; the HTTP server reports accept and connection faults this way.
void stampedError(std::string_view message);

}  // namespace wsc::log
