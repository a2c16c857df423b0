#include "base/errno_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(ErrnoText, LowerCaseSystemTextKeepingUpperCaseWords) {
  struct Case {
    int err;
    const char* text;
  } cases[] = {
      {EIO, "input/output error"},
      {EBADF, "bad file descriptor"},
      {EREMOTEIO, "remote I/O error"},
      {EDOTDOT, "RFS specific error"},  // an abbreviation at the start stays as it is
      {9999, "errno 9999"},             // the system has no text for it
  };
  for (const auto& c : cases) EXPECT_EQ(wsc::base::errnoText(c.err), c.text) << c.err;
}

}  // namespace
