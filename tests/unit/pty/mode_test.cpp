// The terminal's mode as its controller side reads it: the far side's settings, and the
// process group in its foreground.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "base/failure.hpp"
#include "pty/mode.hpp"
#include "pty/pty.hpp"

namespace {

TEST(Mode, ControllerReadsTheSettingsMadeOnTheFarSide) {
  const int controller = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(controller, 0);
  ASSERT_EQ(::grantpt(controller), 0);
  ASSERT_EQ(::unlockpt(controller), 0);
  const int far = ::open(::ptsname(controller), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(far, 0);
  struct Row {
    tcflag_t on, off;
    bool echoes, lineMode;
  } rows[] = {
      {ECHO | ICANON, 0, true, true},
      {ICANON, ECHO, false, true},
      {ECHO, ICANON, true, false},
      {0, ECHO | ICANON, false, false},
      {ECHO | ICANON, ECHOE | ISIG, true, true},  // the other flags change nothing
  };
  for (const Row& r : rows) {
    termios t{};
    ASSERT_EQ(::tcgetattr(far, &t), 0);
    t.c_lflag = (t.c_lflag | r.on) & ~r.off;
    ASSERT_EQ(::tcsetattr(far, TCSANOW, &t), 0);
    const auto mode = wsc::pty::readMode(controller);
    ASSERT_TRUE(mode) << r.on << " " << r.off;
    EXPECT_EQ(mode->echoes, r.echoes) << r.on << " " << r.off;
    EXPECT_EQ(mode->lineMode, r.lineMode) << r.on << " " << r.off;
  }
  ::close(far);
  ::close(controller);
  EXPECT_FALSE(wsc::pty::readMode(controller));  // closed
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(wsc::pty::readMode(null));  // no terminal
  ::close(null);
}

TEST(Mode, TheStartedCommandLeadsTheForegroundUntilItStartsAJob) {
  wsc::pty::Started s;
  // The shell puts a job of its own in the foreground, then takes the terminal back and waits
  // there, reading.
  ASSERT_EQ(wsc::base::failureText(wsc::pty::start({"sh", "-c", "set -m; sleep 0.3; echo back; read x"}, s)), "");
  const int fd = s.fd.get();
  const auto mode = [fd] { return wsc::pty::readMode(fd); };
  ASSERT_TRUE(mode());
  bool sawForeign = false, sawOwnAgain = false;
  std::string out;
  for (int i = 0; i < 200 && !sawOwnAgain; ++i) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 20);
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    const auto m = mode();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->echoes && m->lineMode);
    if (m->foreground != s.child.pid()) sawForeign = true;
    if (sawForeign && m->foreground == s.child.pid() && out.find("back") != std::string::npos) sawOwnAgain = true;
  }
  EXPECT_TRUE(sawForeign) << "the job never held the foreground";
  EXPECT_TRUE(sawOwnAgain) << out;
}

}  // namespace
