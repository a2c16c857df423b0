#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"

namespace {

using namespace std::chrono_literals;
using wsc::log::printable;

TEST(Printable, ControlCharactersAreWrittenOutAndTextIsKept) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"bye", "bye"},
      {"adiós €, 日本, 😀, a\\b \"q\"", "adiós €, 日本, 😀, a\\b \"q\""},
      {"bye\n2030/01/01 00:00:00 FORGED", "bye\\n2030/01/01 00:00:00 FORGED"},
      {"a\r\tb", "a\\r\\tb"},
      {"\x1b[2J\x07\x7f", "\\x1b[2J\\x07\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      // C1 controls as characters; U+00A0 just above them is kept.
      {"\xc2\x80 \xc2\x85 \xc2\x9b \xc2\x9f \xc2\xa0", "\\u0080 \\u0085 \\u009b \\u009f \xc2\xa0"},
      // Bytes that are not UTF-8: stray, cut short, overlong, surrogate, above U+10FFFF.
      {"\x9b \xff", "\\x9b \\xff"},
      {"\xe2\x82", "\\xe2\\x82"},
      {"\xc0\xaf \xe0\x80\xaf", "\\xc0\\xaf \\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80 \xf4\x8f\xbf\xbf", "\\xf4\\x90\\x80\\x80 \xf4\x8f\xbf\xbf"},
      {"\xc2\n", "\\xc2\\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

// Standard output replaced by a pipe of one page while alive; `drain` reads what comes until
// `last` has arrived.
class StdoutPipe {
 public:
  StdoutPipe() {
    EXPECT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
    ::fcntl(pipe_[1], F_SETPIPE_SZ, 4096);
    saved_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    ::dup2(pipe_[1], 1);
  }
  ~StdoutPipe() {
    ::dup2(saved_, 1);
    ::close(saved_);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  // Bytes written and not yet read.
  int unread() const {
    int n = 0;
    ::ioctl(pipe_[0], FIONREAD, &n);
    return n;
  }
  std::string drain(const std::string& last) {
    std::string out;
    char buf[65536];
    while (!out.ends_with(last)) {
      ssize_t n = ::read(pipe_[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    out.push_back(text.substr(at, end - at));
  }
  return out;
}

TEST(Line, OperandsAreJoinedAndWrittenOut) {
  StdoutPipe out;
  wsc::log::line("Error reading from websocket:", "websocket: close 1001 (going away): bye\n\x1b[1mFORGED", 42);
  wsc::log::flush(10s);
  EXPECT_EQ(out.drain("\n"), "Error reading from websocket: websocket: close 1001 (going away): bye\\n\\x1b[1mFORGED 42\n");
}

TEST(Line, StalledReaderHoldsUpNobodyAndLossIsToldInPlace) {
  StdoutPipe out;
  // A line longer than the pipe holds keeps the writer waiting; then lines of a quarter of
  // the queue's bound each, of which three fit, and small ones behind them.
  const std::string first(5000, 'a');
  const std::size_t big = wsc::log::queuedBytesLimit / 4;
  // Logged on a thread of its own, so that a logger stuck with the reader fails the test
  // rather than hanging it.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> logging = done->get_future();
  std::thread([&out, first, big, done] {
    wsc::log::line(first);
    while (out.unread() < 4096) std::this_thread::sleep_for(1ms);  // the writer is stuck in it
    for (char c : {'b', 'c', 'd', 'e', 'f'}) wsc::log::line(std::string(big, c));
    for (int i = 0; i < 3; ++i) wsc::log::line("small", i);
    done->set_value();
  }).detach();
  ASSERT_EQ(logging.wait_for(20s), std::future_status::ready) << "logging waited for the reader";

  // The reader is back: what was queued comes out, then the count of what was not, and a
  // line logged after that comes out as well.
  std::string text = out.drain("not being read\n");
  wsc::log::line("back");
  EXPECT_TRUE(wsc::log::flush(20s));
  text += out.drain("back\n");

  const std::vector<std::string> expected{
      first, std::string(big, 'b'), std::string(big, 'c'), std::string(big, 'd'),
      "5 log lines lost: the log was not being read", "back"};
  const std::vector<std::string> got = linesOf(text);
  ASSERT_EQ(got.size(), expected.size()) << text.substr(0, 200);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "line " << i;
}

}  // namespace
