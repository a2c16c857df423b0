#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/errno_text.hpp"
#include "base/unique_fd.hpp"
#include "pty/pty.hpp"

extern char** environ;

namespace wsc::pty {
namespace {

// The open-files limit the server was started with, when it has been raised since; started
// commands get it back.
std::optional<rlimit> originalLimit;

// The server's environment with each variable once, holding its last value at the place of
// its last occurrence.
std::vector<char*> environment() {
  std::unordered_map<std::string_view, std::size_t> last;
  std::vector<char*> all;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    last[entry.substr(0, entry.find('='))] = all.size();
    all.push_back(*e);
  }
  std::vector<char*> out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::string_view entry = all[i];
    if (last[entry.substr(0, entry.find('='))] == i) out.push_back(all[i]);
  }
  out.push_back(nullptr);
  return out;
}

// The kernel's own form of a signal action, for rt_sigaction without the C library.
struct KernelSigaction {
  void (*handler)(int) = SIG_DFL;
  unsigned long flags = 0;
  void (*restorer)() = nullptr;
  unsigned long mask = 0;
};
constexpr std::size_t kernelSigsetSize = sizeof(unsigned long);

// Everything the child needs, prepared by the parent: between the clone and the exec the
// child shares the parent's memory and may only make system calls.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int terminal;              // the far side of the pseudo-terminal, open in the server
  const char* terminalName;  // and its path, for the child to open on its own
  const rlimit* fileLimit;   // the limit to restore, or null
  KernelSigaction defaultAction;  // SIG_DFL, no flags, nothing blocked
  sigset_t emptyMask;
  int error = 0;             // written by the child when it cannot exec
};

// A step of the start that failed with `err`, as "open /dev/ptmx: no such file or directory".
base::Failure failure(std::string_view step, int err) { return {std::string(step) + ": " + base::errnoText(err)}; }

int fail(ChildPlan* plan) {
  plan->error = errno;
  return 127;
}

// Gives the child a descriptor table of its own whose only entries are the terminal, on 0, 1
// and 2, and makes the terminal its controlling one. The child starts on the server's own
// table (so nothing is copied at the clone, however many sessions are open) and touches none
// of it: its own table keeps only the standard streams, and the terminal is opened by name.
// On a kernel without close_range the child copies the whole table and uses the server's
// descriptor of the terminal instead; every other descriptor of the server is close-on-exec,
// and the flag is set once more for one that some library may have opened without it.
bool takeTerminal(const ChildPlan* plan) {
  int terminal;
  const bool ownTable = ::close_range(3, ~0U, CLOSE_RANGE_UNSHARE) == 0;
  if (ownTable) {
    if (::setsid() < 0) return false;
    terminal = ::open(plan->terminalName, O_RDWR);
    if (terminal < 0) return false;
  } else {
    if (::unshare(CLONE_FILES) < 0 || ::setsid() < 0) return false;
    terminal = plan->terminal;
    if (terminal < 3 && (terminal = ::fcntl(terminal, F_DUPFD_CLOEXEC, 3)) < 0) return false;
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  }
  if (::ioctl(terminal, TIOCSCTTY, 0) < 0) return false;
  for (int fd = 0; fd < 3; ++fd) {
    if (fd != terminal && ::dup2(terminal, fd) < 0) return false;
  }
  if (ownTable && terminal > 2) ::close(terminal);  // the copied table's one is close-on-exec
  return true;
}

int runChild(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  // All signals are blocked until the exec, so no handler of the server runs in the child;
  // handlers and ignored signals go back to their defaults first.
  // The raw call reaches every signal, also the two that the C library keeps for itself and
  // refuses to touch, which a parent process may still have left ignored.
  for (int sig = 1; sig < NSIG; ++sig) ::syscall(SYS_rt_sigaction, sig, &plan->defaultAction, nullptr, kernelSigsetSize);
  if (!takeTerminal(plan)) return fail(plan);
  if (plan->fileLimit != nullptr && ::setrlimit(RLIMIT_NOFILE, plan->fileLimit) < 0) return fail(plan);
  if (::sigprocmask(SIG_SETMASK, &plan->emptyMask, nullptr) < 0) return fail(plan);
  ::execve(plan->path, plan->argv, plan->envp);
  return fail(plan);
}

// Starts the program with the parent suspended until the child has called exec or exited,
// so the large server process is never copied. Puts the child in `out`, or fails.
//
// The pidfd that the program is collected with comes from the clone itself: a pidfd opened
// after the start would need a free descriptor just when another thread may have taken the
// last one, and the program would then stay behind as a zombie. When there is no descriptor
// left for it, the program is started without one and collected by its pid instead.
std::optional<base::Failure> spawn(ChildPlan& plan, Started& out) {
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  alignas(16) char stack[32 * 1024];
  const int flags = CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD;
  int pidfd = -1;
  pid_t pid = ::clone(runChild, stack + sizeof stack, flags | CLONE_PIDFD, &plan, &pidfd);
  if (pid < 0 && (errno == EMFILE || errno == ENFILE)) {
    pidfd = -1;
    pid = ::clone(runChild, stack + sizeof stack, flags, &plan);
  }
  int cloneError = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  base::UniqueFd ownedPidfd(pid < 0 ? -1 : pidfd);
  const std::string step = std::string("fork/exec ") + plan.path;
  if (pid < 0) return failure(step, cloneError);
  if (plan.error != 0) {
    ::waitpid(pid, nullptr, 0);  // it has already exited
    return failure(step, plan.error);
  }
  out.child = Child(pid, std::move(ownedPidfd));
  return std::nullopt;
}

}  // namespace

std::optional<base::Failure> start(const std::vector<std::string>& words, Started& out) {
  if (words.empty()) return base::Failure{"no command to start"};
  std::string path;
  if (auto failed = lookPath(words[0], path)) return failed;

  base::UniqueFd controller(::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (controller.get() < 0) return failure("open /dev/ptmx", errno);
  if (::grantpt(controller.get()) < 0) return failure("grantpt", errno);
  if (::unlockpt(controller.get()) < 0) return failure("unlockpt", errno);
  char name[64];
  if (int err = ::ptsname_r(controller.get(), name, sizeof name); err != 0) return failure("ptsname", err);
  // The server's copy of the far side is closed on every way out, so the controller side
  // reads EIO once the program and all it started have closed the terminal.
  base::UniqueFd terminal(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (terminal.get() < 0) {
    const int err = errno;  // kept before the text is built
    return failure(std::string("open ") + name, err);
  }

  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp = environment();
  ChildPlan plan{path.c_str(), argv.data(), envp.data(), terminal.get(), name,
                 originalLimit ? &*originalLimit : nullptr, {}, {}, 0};
  ::sigemptyset(&plan.emptyMask);

  Started started;
  if (auto failed = spawn(plan, started)) return failed;
  started.fd = std::move(controller);
  out = std::move(started);
  return std::nullopt;
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (originalLimit || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  rlimit raised = limit;
  raised.rlim_cur = raised.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) originalLimit = limit;
}

}  // namespace wsc::pty
