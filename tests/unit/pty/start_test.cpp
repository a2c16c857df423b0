#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "pty/pty.hpp"

// POSIX leaves it to the program to declare this variable; no header has to.
extern char** environ;

namespace {

using wsc::base::failureText;

struct Output {
  std::string text;
  int error = 0;  // the errno that ended the reading
};

// Reads the controller side until a read fails, as the output pump does.
Output readUntilFailure(int fd) {
  Output out;
  // The deadline turns a program that never ends into a failed test instead of a hang; the
  // one-second poll below lets the loop look at the clock again.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buf[1024];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 1000);
    // The result of poll is not needed, because the descriptor is non-blocking: with nothing to
    // read this gives EAGAIN and the loop goes round again. Once the far side has no open
    // descriptor left, Linux answers EIO.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.text.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN) {
      out.error = errno;
      return out;
    }
  }
  out.error = ETIMEDOUT;
  return out;
}

// Runs a shell script on a new terminal and returns what it wrote there.
Output runScript(const std::string& script) {
  wsc::pty::Started s;
  EXPECT_EQ(failureText(wsc::pty::start({"sh", "-c", script}, s)), "");
  if (s.fd.get() < 0) return {};
  return readUntilFailure(s.fd.get());
}

// The count includes the descriptor opendir itself uses and the entries "." and "..", so it is
// only good for comparing with another count taken the same way.
int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// Whether `pid` is still in the process table, running or waiting to be collected.
bool inProcessTable(pid_t pid) {
  struct stat st {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

TEST(Start, ProgramWritesToNewTerminalWithNoWindowSize) {
  Output out = runScript("echo hi; tty; stty size");
  // The terminal turns each "\n" the program writes into "\r\n", so the expected texts here and
  // below carry both.
  EXPECT_EQ(out.error, EIO) << "the read after the program has gone";
  EXPECT_TRUE(out.text.starts_with("hi\r\n/dev/pts/")) << out.text;
  EXPECT_TRUE(out.text.ends_with("\r\n0 0\r\n")) << out.text;
}

TEST(Start, ControllerIsNonBlockingAndCloseOnExec) {
  wsc::pty::Started s;
  ASSERT_EQ(failureText(wsc::pty::start({"sh", "-c", "exit 0"}, s)), "");
  EXPECT_GT(s.child.pid(), 0);
  EXPECT_NE(::fcntl(s.fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(s.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_GE(s.child.pidfd(), 0) << "the start gives a pidfd while descriptors are free";
  EXPECT_NE(::fcntl(s.child.pidfd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(readUntilFailure(s.fd.get()).error, EIO);
}

// The program leads a new session and process group, its terminal is its controlling
// terminal with it in the foreground, and standard input, output and error are that terminal.
TEST(Start, ProgramLeadsSessionOnItsTerminal) {
  // Fields 1, 5, 6 and 8 of the stat line are the pid, process group, session and the terminal's
  // foreground group. They become $1 to $4, so each test compares one of them with the shell's own
  // pid.
  Output out = runScript(
      "set -- $(cut -d' ' -f1,5,6,8 /proc/$$/stat); "
      "[ $1 = $2 ] && echo pgrp-ok; [ $1 = $3 ] && echo sid-ok; [ $1 = $4 ] && echo fg-ok; "
      "t=$(tty); for fd in 0 1 2; do [ $(readlink /proc/$$/fd/$fd) = $t ] && echo fd$fd-ok; done");
  EXPECT_EQ(out.text, "pgrp-ok\r\nsid-ok\r\nfg-ok\r\nfd0-ok\r\nfd1-ok\r\nfd2-ok\r\n");
}

TEST(Start, InheritsOnlyTheTerminalDescriptors) {
  // One descriptor without the close-on-exec flag, as a careless library might leave.
  int leaked = ::dup(1);
  // Below 3 it would pass for one of the standard descriptors that the listing expects.
  ASSERT_GE(leaked, 3);
  // No pipe in the script: the shell would hold the pipe's ends while ls looks.
  Output out = runScript("ls -1 /proc/$$/fd");
  ::close(leaked);
  EXPECT_EQ(out.text, "0\r\n1\r\n2\r\n");
}

TEST(Start, ArgumentsAsWrittenAndEnvironmentWithLastValues) {
  std::vector<std::string> entries = {"WSC_ONE=1", "WSC_DUP=first", "PATH=" + std::string(std::getenv("PATH")),
                                      "WSC_DUP=second", "WSC_EMPTY="};
  std::vector<char*> env;
  for (auto& e : entries) env.push_back(e.data());
  env.push_back(nullptr);
  char** saved = environ;
  environ = env.data();
  wsc::pty::Started s;
  const std::string error = failureText(wsc::pty::start(
      {"sh", "-c", "tr '\\0' '|' < /proc/$$/cmdline; echo; env | grep WSC_ | sort", "x  y"}, s));
  environ = saved;
  ASSERT_EQ(error, "");
  Output out = readUntilFailure(s.fd.get());
  EXPECT_EQ(out.text,
            "sh|-c|tr '\\0' '|' < /proc/$$/cmdline; echo; env | grep WSC_ | sort|x  y|\r\n"
            "WSC_DUP=second\r\nWSC_EMPTY=\r\nWSC_ONE=1\r\n");
}

TEST(Start, SignalsAreUnblockedAndDefault) {
  // Blocked and ignored signals both survive exec, so without a reset in the start the program
  // would inherit this mask and the ignored SIGPIPE.
  sigset_t usr1, old;
  ::sigemptyset(&usr1);
  ::sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  Output out = runScript("grep -E '^Sig(Blk|Ign)' /proc/$$/status | tr -d '\\t'");
  ::signal(SIGPIPE, oldPipe);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(out.text, "SigBlk:0000000000000000\r\nSigIgn:0000000000000000\r\n");
}

TEST(Start, ProgramGetsTheOriginalOpenFilesLimit) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GT(limit.rlim_max, 64u);
  // The soft limit must lie below the hard one for the raise to show: a hard limit of 4096 gives
  // 1000, one of 1000 gives 999.
  rlim_t original = limit.rlim_max > 1000 ? 1000 : limit.rlim_max - 1;
  limit.rlim_cur = original;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  wsc::pty::raiseOpenFileLimit();
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
  EXPECT_EQ(runScript("ulimit -n").text, std::to_string(original) + "\r\n");
}

TEST(Start, FailuresGiveTheirTextAndLeaveNothingOpen) {
  char dir[] = "/tmp/wsc-start-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string plain = std::string(dir) + "/plain";
  ::close(::open(plain.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  int before = openDescriptors();
  struct Case {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"wsc-no-such-program"}, "exec: \"wsc-no-such-program\": executable file not found in $PATH"},
      {{plain, "arg"}, "fork/exec " + plain + ": permission denied"},
      {{"./wsc-missing"}, "fork/exec ./wsc-missing: no such file or directory"},
      {{}, "no command to start"},
  };
  for (const auto& c : cases) {
    wsc::pty::Started s;
    EXPECT_EQ(failureText(wsc::pty::start(c.words, s)), c.error);
    EXPECT_EQ(s.fd.get(), -1) << c.error;
    EXPECT_EQ(s.child.pid(), -1) << c.error;
    EXPECT_EQ(s.child.pidfd(), -1) << c.error;
  }
  EXPECT_EQ(openDescriptors(), before);
  ::unlink(plain.c_str());
  ::rmdir(dir);
}

TEST(Start, ProgramFoundThroughRelativeDirectoryIsRefused) {
  std::string oldPath = std::getenv("PATH");
  char oldCwd[4096];
  ASSERT_NE(::getcwd(oldCwd, sizeof oldCwd), nullptr);
  ASSERT_EQ(::chdir("/bin"), 0);
  ::setenv("PATH", ".", 1);
  wsc::pty::Started s;
  const std::string error = failureText(wsc::pty::start({"sh"}, s));
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_EQ(::chdir(oldCwd), 0);
  EXPECT_EQ(s.child.pid(), -1);
  EXPECT_EQ(error, "exec: \"sh\": cannot run executable found relative to current directory");
}

// Starts `words` with only two descriptors free (the controller side and the server's copy
// of the far side), so none is left for a pidfd.
std::string startWithTwoFreeDescriptors(const std::vector<std::string>& words, wsc::pty::Started& s) {
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  low.rlim_cur = 256;
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) fillers.push_back(fd);
  for (int i = 0; i < 2 && !fillers.empty(); ++i) {
    ::close(fillers.back());
    fillers.pop_back();
  }
  const std::string error = failureText(wsc::pty::start(words, s));
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  return error;
}

TEST(CollectWhenDone, LeavesNoFinishedChildBehind) {
  // With the pidfd from the start, and without one when no descriptor was left for it: the
  // program still starts and is then collected by its pid.
  for (bool exhausted : {false, true}) {
    int before = openDescriptors();
    const std::vector<std::string> words{"sh", "-c", "sleep 0.2"};
    wsc::pty::Started s;
    ASSERT_EQ(exhausted ? startWithTwoFreeDescriptors(words, s) : failureText(wsc::pty::start(words, s)), "");
    EXPECT_EQ(s.child.pidfd() < 0, exhausted);
    const pid_t pid = s.child.pid();
    {
      asio::io_context ctx;
      wsc::pty::collectWhenDone(ctx.get_executor(), std::move(s.child));
      ctx.run_for(std::chrono::seconds(20));
      EXPECT_TRUE(ctx.stopped()) << "the wait ended when the program did; exhausted " << exhausted;
    }
    EXPECT_FALSE(inProcessTable(pid)) << "a zombie is left; exhausted " << exhausted;
    s.fd.reset();
    EXPECT_EQ(openDescriptors(), before) << "the pidfd is closed";
  }
}

TEST(Child, DroppedBeforeAnyCollectionEndsAndCollectsItsCommand) {
  // As when a session fails between the start and the collection: the command, one that
  // ignores the hang-up of its terminal, is gone by the time the Started is, and so are its
  // descriptors. With the pidfd, and by its pid when none was left for one.
  for (bool exhausted : {false, true}) {
    int before = openDescriptors();
    const std::vector<std::string> words{"sh", "-c", "trap '' HUP; exec sleep 300"};
    pid_t pid = -1;
    {
      wsc::pty::Started s;
      ASSERT_EQ(exhausted ? startWithTwoFreeDescriptors(words, s) : failureText(wsc::pty::start(words, s)), "");
      EXPECT_EQ(s.child.pidfd() < 0, exhausted);
      pid = s.child.pid();
      wsc::pty::Started moved = std::move(s);  // the moved-from one holds nothing to end
      EXPECT_EQ(s.child.pid(), -1);
    }
    EXPECT_FALSE(inProcessTable(pid)) << "left behind; exhausted " << exhausted;
    EXPECT_EQ(openDescriptors(), before) << "exhausted " << exhausted;
  }
}

}  // namespace

namespace {

// Runs `script` and collects it, with the pidfd or by its pid; `reapFirst` collects it here
// before the collection starts. Every ending the collection reports.
std::vector<wsc::pty::Ending> endingsHeard(const char* script, bool exhausted, bool reapFirst) {
  const std::vector<std::string> words{"sh", "-c", script};
  wsc::pty::Started s;
  EXPECT_EQ(exhausted ? startWithTwoFreeDescriptors(words, s) : failureText(wsc::pty::start(words, s)), "");
  if (reapFirst) {
    EXPECT_EQ(::waitpid(s.child.pid(), nullptr, 0), s.child.pid());
  }
  std::vector<wsc::pty::Ending> heard;
  asio::io_context ctx;
  wsc::pty::collectWhenDone(ctx.get_executor(), std::move(s.child),
                            [&heard](const wsc::pty::Ending& e) { heard.push_back(e); });
  ctx.run_for(std::chrono::seconds(20));
  return heard;
}

TEST(CollectWhenDone, TellsHowTheCommandEndedOnce) {
  using How = wsc::pty::Ending::How;
  struct Case {
    const char* script;
    bool reapFirst;
    How how;
    // The exit status for Exited, the signal number for Signaled, and 0 for Unknown.
    int number;
  } cases[] = {
      {"exit 0", false, How::Exited, 0},
      {"exit 3", false, How::Exited, 3},
      {"exit 255", false, How::Exited, 255},
      {"kill -TERM $$", false, How::Signaled, SIGTERM},
      {"kill -KILL $$", false, How::Signaled, SIGKILL},
      {"exit 3", true, How::Unknown, 0},  // something else collected it first
  };
  for (const Case& c : cases) {
    for (bool exhausted : {false, true}) {
      const auto heard = endingsHeard(c.script, exhausted, c.reapFirst);
      const std::string what = std::string(c.script) + (c.reapFirst ? ", reaped first" : "") +
                               (exhausted ? ", by pid" : ", by pidfd");
      // Must stop the test on a wrong count, as the lines below index the first report.
      ASSERT_EQ(heard.size(), 1u) << what;
      EXPECT_EQ(heard[0].how, c.how) << what;
      EXPECT_EQ(heard[0].number, c.number) << what;
    }
  }
}

}  // namespace
