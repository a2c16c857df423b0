/*
 * Checks which payloads of two comma-separated numbers resize a pseudo-terminal, what is logged
 * for them, and what size the kernel then holds. The payload tables go through parseResizePayload
 * and then handleResize on a new Terminal; the last two tests call handleResize alone. A
 * CapturedStdout must exist before the call whose lines it collects, and text() comes after that
 * call, since it ends the capture.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "log/log.hpp"
#include "server/ws/resize.hpp"

namespace {

using wsc::server::ws::handleResize;
using wsc::server::ws::parseResizePayload;

// Everything written to standard output while it lives, through a pipe in place of fd 1.
class CapturedStdout {
 public:
  CapturedStdout() {
    // Nothing reads the pipe before text(), so O_NONBLOCK matters: a write to a full pipe fails
    // instead of hanging the log's writer thread.
    EXPECT_EQ(::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK), 0);
    saved_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    ::dup2(pipe_[1], 1);
  }
  ~CapturedStdout() {
    restore();
    ::close(pipe_[0]);
  }
  std::string text() {
    wsc::log::flush(std::chrono::seconds(10));  // lines go out through the log's writer thread
    // The flush has to come first, or queued lines would go to the real standard output. Restoring
    // closes both write ends, fd 1 and pipe_[1], so the loop below meets end of file.
    restore();
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  void restore() {
    // A saved_ of -1 marks the capture as ended; a second pass would close numbers that may by
    // then belong to other files.
    if (saved_ < 0) return;
    ::dup2(saved_, 1);
    ::close(saved_);
    ::close(pipe_[1]);
    saved_ = -1;
  }
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

// The controller side of a fresh pseudo-terminal, whose window size starts at 0 x 0.
class Terminal {
 public:
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  Terminal() : fd_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) { EXPECT_GE(fd_, 0); }
  ~Terminal() { ::close(fd_); }
  int fd() const { return fd_; }
  winsize size() const {
    winsize ws{};
    EXPECT_EQ(::ioctl(fd_, TIOCGWINSZ, &ws), 0);
    return ws;
  }

 private:
  int fd_;
};

// The length comes from the compiler, so a NUL does not end the payload: "\0" "80,24"_b has six
// bytes, not none.
std::string operator""_b(const char* s, std::size_t n) { return std::string(s, n); }

TEST(Resize, ConformingPayloadsAreLoggedAndSet) {
  struct Case {
    std::string payload;
    std::int64_t cols, rows;
    const char* line;
    // Rows come first here, as in winsize, while the payload has columns first. The expected
    // fields are the low 16 bits of the 64-bit numbers: 65537 gives 1, and -65535 gives 65536 -
    // 65535 = 1.
    unsigned short wsRow, wsCol;
  } cases[] = {
      {"80,24", 80, 24, "Resizing pty to 80 x 24\n", 24, 80},
      {"+80,+24", 80, 24, "Resizing pty to 80 x 24\n", 24, 80},
      {"080,024", 80, 24, "Resizing pty to 80 x 24\n", 24, 80},
      {"  80,\t24", 80, 24, "Resizing pty to 80 x 24\n", 24, 80},
      {"\xc2\xa0" "80,24", 80, 24, "Resizing pty to 80 x 24\n", 24, 80},
      {"\r80,24", 80, 24, "Resizing pty to 80 x 24\n", 24, 80},
      {"80,24\n", 80, 24, "Resizing pty to 80 x 24\n", 24, 80},
      {"80,24,99", 80, 24, "Resizing pty to 80 x 24\n", 24, 80},
      {"80,24.5", 80, 24, "Resizing pty to 80 x 24\n", 24, 80},
      {"80,24px", 80, 24, "Resizing pty to 80 x 24\n", 24, 80},
      {"80,0x18", 80, 0, "Resizing pty to 80 x 0\n", 0, 80},
      {"0,0", 0, 0, "Resizing pty to 0 x 0\n", 0, 0},
      {"-1,-1", -1, -1, "Resizing pty to -1 x -1\n", 65535, 65535},
      {"65536,65536", 65536, 65536, "Resizing pty to 65536 x 65536\n", 0, 0},
      {"9223372036854775807,24", INT64_MAX, 24, "Resizing pty to 9223372036854775807 x 24\n", 24, 65535},
      {"-9223372036854775808,24", INT64_MIN, 24, "Resizing pty to -9223372036854775808 x 24\n", 24, 0},
      // Beyond the usual shapes: every kind of white space, the range's edges for the rows,
      // and long runs of leading zeros that must not count as overflow.
      {"\v\f\xc2\x85\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80"
       "100,\xe3\x80\x80\r 30",
       100, 30, "Resizing pty to 100 x 30\n", 30, 100},
      {"-0,+0", 0, 0, "Resizing pty to 0 x 0\n", 0, 0},
      {"00000000000000000000000000132,-9223372036854775808", 132, INT64_MIN,
       "Resizing pty to 132 x -9223372036854775808\n", 0, 132},
      {"65537,-65535", 65537, -65535, "Resizing pty to 65537 x -65535\n", 1, 1},
      {"80,24\xff", 80, 24, "Resizing pty to 80 x 24\n", 24, 80},
      {"80,24\r\n", 80, 24, "Resizing pty to 80 x 24\n", 24, 80},
  };
  for (const auto& c : cases) {
    auto size = parseResizePayload(c.payload);
    ASSERT_TRUE(size.has_value()) << c.payload;
    EXPECT_EQ(size->cols, c.cols) << c.payload;
    EXPECT_EQ(size->rows, c.rows) << c.payload;

    Terminal term;
    CapturedStdout out;
    handleResize(c.payload, term.fd());
    EXPECT_EQ(out.text(), c.line) << c.payload;
    winsize ws = term.size();
    EXPECT_EQ(ws.ws_row, c.wsRow) << c.payload;
    EXPECT_EQ(ws.ws_col, c.wsCol) << c.payload;
    EXPECT_EQ(ws.ws_xpixel, 0) << c.payload;
    EXPECT_EQ(ws.ws_ypixel, 0) << c.payload;
  }
}

// Text after the second number is ignored, as "80,24px" shows above, but the first must be
// followed directly by its comma. A line feed before a number fails, although a carriage return
// there is skipped.
TEST(Resize, NonConformingPayloadsAreDroppedSilently) {
  const std::string cases[] = {
      "",
      "   ",
      "80",
      "80,",
      "80,+",
      "80 ,24",
      "80;24",
      "80x24",
      "\n80,24",
      "\r\n80,24",
      "80,\n24",
      "- 80,24",
      "+-80,24",
      "1_000,24",
      "80.0,24",
      "9223372036854775808,24",
      "\xff" "80,24"_b,
      // Beyond the usual shapes.
      "-9223372036854775809,24",
      "80,9223372036854775808",
      "80,99999999999999999999999",
      "80,\r\n24",
      ",24",
      "80,,24",
      "80,-",
      "+,24",
      "\xe2\x80\x8b" "80,24",         // zero-width space is not white space
      "\xc2" "80,24",                 // a lead byte without its continuation
      "\xe0\x82\xa0" "80,24",         // an over-long encoding of the no-break space
      "\xef\xbc\x98\xef\xbc\x90,24",  // digits of another script
      "0x50,24",
      "80\xc2\xa0,24",
      "\0" "80,24"_b,
  };
  for (const auto& payload : cases) {
    EXPECT_FALSE(parseResizePayload(payload).has_value()) << payload;

    Terminal term;
    CapturedStdout out;
    handleResize(payload, term.fd());
    // Only the missing line tells a dropped payload from "0,0", which also leaves the terminal at
    // 0 x 0.
    EXPECT_EQ(out.text(), "") << payload;
    winsize ws = term.size();
    EXPECT_EQ(ws.ws_row, 0) << payload;
    EXPECT_EQ(ws.ws_col, 0) << payload;
  }
}

// The size is logged even when the request then fails. A closed descriptor gives EBADF, an open
// one that is no terminal gives ENOTTY, and each has its own text.
TEST(Resize, RefusedRequestIsLoggedAfterTheSize) {
  // A number well above the lowest free one, so the capture's pipe does not take it over.
  int closed = ::fcntl(0, F_DUPFD_CLOEXEC, 500);
  ::close(closed);
  int notTerminal = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  struct Case {
    int fd;
    const char* error;
  } cases[] = {
      {closed, "bad file descriptor"},
      {notTerminal, "inappropriate ioctl for device"},
  };
  for (const auto& c : cases) {
    CapturedStdout out;
    handleResize("-1,65536", c.fd);
    EXPECT_EQ(out.text(), std::string("Resizing pty to -1 x 65536\nError resizing pty: ") + c.error + "\n");
  }
  ::close(notTerminal);
}

// Four requests give three lines: the repeated 80 x 24 is logged again, "80;50" is dropped and
// leaves the size alone, and "132,50" replaces it.
TEST(Resize, LaterRequestReplacesTheSize) {
  Terminal term;
  CapturedStdout out;
  handleResize("80,24", term.fd());
  handleResize("80,24", term.fd());
  handleResize("80;50", term.fd());
  handleResize("132,50", term.fd());
  EXPECT_EQ(out.text(), "Resizing pty to 80 x 24\nResizing pty to 80 x 24\nResizing pty to 132 x 50\n");
  EXPECT_EQ(term.size().ws_row, 50);
  EXPECT_EQ(term.size().ws_col, 132);
}

}  // namespace
