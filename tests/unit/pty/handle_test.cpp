// How failed terminal operations read in the log.
#include "pty/handle.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(PtyHandle, FailureTexts) {
  struct Case {
    const char* op;
    std::error_code ec;
    const char* text;
  } cases[] = {
      {"read", {EIO, std::system_category()}, "read /dev/ptmx: input/output error"},
      {"write", {EAGAIN, std::system_category()}, "write /dev/ptmx: resource temporarily unavailable"},
      // The session closed the handle itself: the same text whichever way Asio says it.
      {"read", asio::error::operation_aborted, "read /dev/ptmx: file already closed"},
      {"write", asio::error::bad_descriptor, "write /dev/ptmx: file already closed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wsc::pty::ptyError(c.op, c.ec).text, c.text) << c.ec.message();
    EXPECT_EQ(wsc::pty::closedHere(c.ec), std::string_view(c.text).ends_with("file already closed")) << c.ec.message();
  }
}

}  // namespace
