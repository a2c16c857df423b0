/*
 * Checks how a program name becomes a path through PATH. Each test gets a fresh scratch tree whose
 * files differ in place and mode, and that tree becomes the working directory, since relative and
 * empty PATH entries are read against it. The table then sets or unsets PATH for one word at a
 * time and compares both the path found and the error text. PATH and the working directory are
 * shared by the whole process, so the cases run one after another.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "pty/pty.hpp"

namespace fs = std::filesystem;

namespace {

// A scratch tree that the tests look programs up in, with PATH and the working directory
// put back afterwards.
class LookPath : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wsc-lookpath-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // An unset PATH leaves oldPath_ without a value, which TearDown must tell apart from a PATH
    // set to the empty string.
    if (const char* p = std::getenv("PATH")) oldPath_ = p;
    oldCwd_ = fs::current_path();
    fs::current_path(root_);
    file("first/prog", 0755);
    file("second/prog", 0755);
    file("first/plain", 0644);
    file("second/plain", 0755);
    fs::create_directories(root_ / "first/dir");
    file("rel/prog", 0755);
    file("rel/onlyrel", 0755);
    file("here", 0755);
  }
  void TearDown() override {
    // Leave the tree before remove_all deletes it, or the process would stand in a directory that
    // is gone.
    fs::current_path(oldCwd_);
    if (oldPath_) ::setenv("PATH", oldPath_->c_str(), 1);
    else ::unsetenv("PATH");
    fs::remove_all(root_);
  }
  void file(const std::string& rel, mode_t mode) {
    fs::create_directories((root_ / rel).parent_path());
    // The temporary stream closes at the end of this statement, so the text is written before the
    // mode changes; chmod then sets the mode whatever the umask.
    std::ofstream(root_ / rel) << "#!/bin/sh\n";
    ::chmod((root_ / rel).c_str(), mode);
  }
  std::string abs(const std::string& rel) const { return (root_ / rel).string(); }

  fs::path root_;
  std::optional<std::string> oldPath_;
  fs::path oldCwd_;
};

TEST_F(LookPath, FollowsPathInOrder) {
  const std::string notFound = "executable file not found in $PATH";
  const std::string relative = "cannot run executable found relative to current directory";
  // A word with a slash skips both the search and its checks: ./missing does not exist and
  // first/plain has no execute bits, yet both come back as written, without an error.
  struct Case {
    const char* name;
    std::optional<std::string> path;  // nothing: PATH unset
    std::string word;
    std::string found;
    std::string why;  // the error after `exec: "WORD": `, empty when found
  } cases[] = {
      {"first directory wins", abs("first") + ":" + abs("second"), "prog", abs("first/prog"), ""},
      {"order of PATH counts", abs("second") + ":" + abs("first"), "prog", abs("second/prog"), ""},
      {"file without execute bits is passed over", abs("first") + ":" + abs("second"), "plain",
       abs("second/plain"), ""},
      {"a directory is not a program", abs("first"), "dir", "", notFound},
      {"absent everywhere", abs("first") + ":" + abs("second"), "nothing", "", notFound},
      {"relative directory refused", "rel", "onlyrel", "", relative},
      {"relative directory before an absolute one", "rel:" + abs("first"), "prog", "", relative},
      {"absolute directory before a relative one", abs("first") + ":rel", "prog", abs("first/prog"), ""},
      {"empty entry is the current directory", abs("first") + "::" + abs("second"), "here", "", relative},
      {"trailing empty entry", abs("first") + ":", "here", "", relative},
      {"leading empty entry", ":" + abs("first"), "here", "", relative},
      {"empty PATH lists nothing", "", "here", "", notFound},
      {"unset PATH lists nothing", std::nullopt, "prog", "", notFound},
      {"a word with a slash is the path itself", abs("first"), "./missing", "./missing", ""},
      {"an absolute word is the path itself", "", abs("first/plain"), abs("first/plain"), ""},
  };
  for (const auto& c : cases) {
    if (c.path) ::setenv("PATH", c.path->c_str(), 1);
    else ::unsetenv("PATH");
    std::string found;
    const std::string error = wsc::base::failureText(wsc::pty::lookPath(c.word, found));
    EXPECT_EQ(found, c.found) << c.name;
    EXPECT_EQ(error, c.why.empty() ? "" : "exec: \"" + c.word + "\": " + c.why) << c.name;
  }
}

}  // namespace
