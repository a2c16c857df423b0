// The output queue on its own: order, the one write under way, a full queue, the ring's
// wrap-around, and a failed write giving everything up.
#include "websocket/output_queue.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

namespace wsc::websocket {
namespace {

// Runs `ops` on a fresh queue and tells what happened: 'p' queues the next frame (its
// payload the next letter, after a byte the frame's start skips) or notes "!" when the queue
// is full; 'w' starts a write and notes the payloads it carries in brackets; 'd' reports that
// write done; 'x' reports it failed. The note ends with "=" and whether the queue is empty.
std::string run(const std::string& ops) {
  OutputQueue q;
  std::array<asio::const_buffer, OutputQueue::slots> out;
  std::string note;
  int pushed = 0;
  for (char op : ops) {
    switch (op) {
      case 'p':
        if (q.full()) {
          note += '!';
          break;
        }
        q.next().bytes = std::string("#") + static_cast<char>('a' + pushed++ % 26);
        q.next().start = 1;
        q.push();
        break;
      case 'w': {
        note += '[';
        const std::size_t n = q.startWrite(out);
        for (std::size_t i = 0; i < n; ++i) note.append(static_cast<const char*>(out[i].data()), out[i].size());
        note += ']';
        break;
      }
      case 'd':
        q.written();
        break;
      case 'x':
        q.clear();
        break;
    }
  }
  return note + "=" + (q.empty() ? "empty" : "queued");
}

TEST(OutputQueue, Scripts) {
  const std::string sixteen(16, 'p');
  const std::pair<std::string, std::string> cases[] = {
      {"", "=empty"},
      {"pppwd", "[abc]=empty"},
      {"pppw", "[abc]=queued"},
      // What is queued during a write waits for the next one, and nothing goes twice.
      {"ppwpdw", "[ab][c]=queued"},
      {"ppwpw", "[ab][c]=queued"},
      {"ppwdwd", "[ab][]=empty"},
      // Sixteen frames fill it, the write under way included; a finished write frees them.
      {sixteen + "p", "!=queued"},
      {sixteen + "wp" + "dp", "[abcdefghijklmnop]!=queued"},
      {sixteen + "wdp" + "w", "[abcdefghijklmnop][q]=queued"},
      // Slots are reused around the ring in order.
      {"pppppppppp" "wd" "pppppppppp" "wd" "pppp" "w",
       "[abcdefghij][klmnopqrst][uvwx]=queued"},
      {"pppppppppppp" "wd" "pppppppppppppppp" "p" "w",
       "[abcdefghijkl]![mnopqrstuvwxyzab]=queued"},
      // A failed write gives up what it carried and what waited behind it.
      {"ppwpx", "[ab]=empty"},
      {"ppwpxw" "pw", "[ab][][d]=queued"},
      {sixteen + "wx" + sixteen + "w", "[abcdefghijklmnop][qrstuvwxyzabcdef]=queued"},
  };
  for (const auto& [ops, note] : cases) EXPECT_EQ(run(ops), note) << ops;
}

// A large frame's buffer is given back once nothing is queued, not while frames wait; small
// ones are kept for the next message.
TEST(OutputQueue, GivesBackLargeBuffersWhenEmpty) {
  OutputQueue q;
  std::array<asio::const_buffer, OutputQueue::slots> out;
  auto push = [&](std::size_t size) {
    Frame& f = q.next();
    f.bytes.assign(size, 'x');
    f.start = 0;
    q.push();
    return &f;
  };
  Frame* large = push(64 * 1024);
  Frame* small = push(100);
  q.startWrite(out);
  push(10);  // queued behind the write
  q.written();
  EXPECT_GE(large->bytes.capacity(), 64u * 1024);  // the queue is not empty yet
  q.startWrite(out);
  q.written();
  EXPECT_LE(large->bytes.capacity(), OutputQueue::keptFrameCapacity);
  EXPECT_GE(small->bytes.capacity(), 100u);
}

}  // namespace
}  // namespace wsc::websocket
