// How failed terminal operations read in the log, and when a pump believes the end of the output.
#include "pty/handle.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cerrno>
#include <string>
#include <vector>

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

// What a terminal's reads return, in turn: output, or a failure.
struct Step {
  std::string output;
  int error = 0;
};

// Reads the scripted terminal as the output pumps do, to the read failure they end on.
asio::awaitable<std::string> pump(const std::vector<Step>& steps, std::size_t& reads, int& end) {
  wsc::pty::EndWatch watch;
  std::string got;
  for (reads = 0;;) {
    const Step& step = steps.at(reads++);
    if (step.error == 0) {
      watch.sawOutput();
      got += step.output;
      continue;
    }
    const std::error_code ec(step.error, std::system_category());
    if (wsc::pty::farSideClosed(ec) && co_await watch.lookAgain()) continue;
    end = step.error;
    co_return got;
  }
}

TEST(PtyHandle, OutputAfterTheFarSideClosedIsReadBeforeTheEnd) {
  const std::vector<Step> ended(10, Step{"", EIO});  // the first read and nine more looks
  std::vector<Step> late = {{"head"}, {"", EIO}, {"", EIO}, {"", EIO}, {"tail"}};
  late.insert(late.end(), ended.begin(), ended.end());  // output resets the looks
  struct Case {
    const char* what;
    std::vector<Step> steps;
    const char* output;
    int end;
    std::size_t reads;
  } cases[] = {
      {"nothing more comes", ended, "", EIO, 10},
      {"the last output comes after three EIOs", late, "headtail", EIO, 15},
      {"another failure ends at once", {{"x"}, {"", EBADF}}, "x", EBADF, 2},
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
    std::size_t reads = 0;
    int end = 0;
    auto got = asio::co_spawn(ctx, pump(c.steps, reads, end), asio::use_future);
    ctx.run();
    EXPECT_EQ(got.get(), c.output) << c.what;
    EXPECT_EQ(end, c.end) << c.what;
    EXPECT_EQ(reads, c.reads) << c.what;
  }
}

}  // namespace
