#pragma once
// Log lines on standard output, fatal and server log lines on standard error.
// Every line leaves in a single write, so lines from several event loops never mix.
#include <concepts>
#include <string>
#include <string_view>

namespace wsc::log {

// The system's short lower-case description of an errno value
// ("input/output error", "bad file descriptor"), or "errno N" when it has none.
std::string errnoText(int err);

// The local date and time as "YYYY/MM/DD hh:mm:ss " (with the trailing space).
std::string stamp();

// Writes `text` with one write(2) to `fd`, retrying only after EINTR or a partial write.
void writeAll(int fd, std::string_view text);

namespace detail {
inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, const char* s) { out.append(s); }
inline void append(std::string& out, const std::string& s) { out.append(s); }
template <std::integral T>
void append(std::string& out, T v) { out.append(std::to_string(v)); }
}  // namespace detail

// One log line: the operands in plain text, one space between any two, a newline at the end.
template <typename... Ts>
void line(const Ts&... operands) {
  std::string out;
  bool first = true;
  ((out.append(first ? "" : " "), first = false, detail::append(out, operands)), ...);
  out.push_back('\n');
  writeAll(1, out);
}

// The fatal line: date and time, the message, a newline; then the process exits with status 1
// at once, with no clean-up.
[[noreturn]] void fatal(std::string_view message);

// A line of the HTTP server on standard error, in the fatal line's form, without exiting.
void server(std::string_view message);

}  // namespace wsc::log
