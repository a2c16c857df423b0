// The output queue on its own: order, a frame the socket took part of, a full queue, the
// ring's wrap-around, dropping what waits, and a failed write giving everything up.
#include "websocket/output_queue.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

namespace wsc::websocket {
namespace {

// Runs `ops` on a fresh queue and tells what happened: 'p' queues the next frame (its two
// bytes the next letter and its capital, after a byte the frame's start skips) or notes "!"
// when the queue is full; 'w' gathers a write and notes its bytes in brackets; 'd' reports
// the socket took all of that write, 'h' that it took one byte; 'k' drops what the socket
// has taken nothing of; 'x' reports a failed write. The note ends with "=" and whether the
// queue is empty.
std::string run(const std::string& ops) {
  OutputQueue q;
  std::array<asio::const_buffer, OutputQueue::slots> out;
  std::string note;
  std::size_t gathered = 0;
  int pushed = 0;
  for (char op : ops) {
    switch (op) {
      case 'p': {
        if (q.full()) {
          note += '!';
          break;
        }
        const char letter = static_cast<char>('a' + pushed++ % 26);
        q.next().bytes = std::string("#") + letter + static_cast<char>(letter - 'a' + 'A');
        q.next().start = 1;
        q.push();
        break;
      }
      case 'w': {
        note += '[';
        const std::size_t n = q.gather(out);
        gathered = 0;
        for (std::size_t i = 0; i < n; ++i) {
          note.append(static_cast<const char*>(out[i].data()), out[i].size());
          gathered += out[i].size();
        }
        note += ']';
        break;
      }
      case 'd':
        q.written(gathered);
        break;
      case 'h':
        q.written(1);
        break;
      case 'k':
        q.dropWaiting();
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
      {"pppwd", "[aAbBcC]=empty"},
      {"pppw", "[aAbBcC]=queued"},
      // What the socket has not taken goes in the next write, with what was queued meanwhile.
      {"ppwpw", "[aAbB][aAbBcC]=queued"},
      {"ppwdpw", "[aAbB][cC]=queued"},
      {"ppwdwd", "[aAbB][]=empty"},
      // A frame the socket took part of goes on from there; once whole it is freed.
      {"ppwhw", "[aAbB][AbB]=queued"},
      {"ppwhhw", "[aAbB][bB]=queued"},
      {"pwhwd" "pw", "[aA][A][bB]=queued"},
      // Sixteen frames fill it; the socket taking them frees them.
      {sixteen + "p", "!=queued"},
      {sixteen + "wp" + "dp", "[aAbBcCdDeEfFgGhHiIjJkKlLmMnNoOpP]!=queued"},
      {sixteen + "wdp" + "w", "[aAbBcCdDeEfFgGhHiIjJkKlLmMnNoOpP][qQ]=queued"},
      // Slots are reused around the ring in order.
      {"pppppppppp" "wd" "pppppppppp" "wd" "pppp" "w",
       "[aAbBcCdDeEfFgGhHiIjJ][kKlLmMnNoOpPqQrRsStT][uUvVwWxX]=queued"},
      // Dropping what waits keeps only a frame the socket has begun.
      {"pppkw", "[]=empty"},
      {"pppwhkw", "[aAbBcC][A]=queued"},
      {"pppwhkwdw", "[aAbBcC][A][]=empty"},
      // A failed write gives up everything.
      {"ppwhx" "w", "[aAbB][]=empty"},
      {sixteen + "wx" + sixteen + "w", "[aAbBcCdDeEfFgGhHiIjJkKlLmMnNoOpP][qQrRsStTuUvVwWxXyYzZaAbBcCdDeEfF]=queued"},
  };
  for (const auto& [ops, note] : cases) EXPECT_EQ(run(ops), note) << ops;
}

// Slot buffers are kept from one message to the next; release() gives back the large ones of
// free slots, never a buffer that a queued frame still holds.
TEST(OutputQueue, ReleaseGivesBackLargeBuffersOfFreeSlots) {
  OutputQueue q;
  std::array<asio::const_buffer, OutputQueue::slots> out;
  auto push = [&](std::size_t size) {
    Frame& f = q.next();
    f.bytes.assign(size, 'x');
    f.start = 0;
    q.push();
    return &f;
  };
  Frame* sent = push(64 * 1024);
  Frame* small = push(100);
  q.gather(out);
  q.written(64 * 1024 + 100);
  EXPECT_GE(sent->bytes.capacity(), 64u * 1024);  // kept for the next message
  Frame* started = push(64 * 1024);
  q.gather(out);
  q.written(1000);
  Frame* queued = push(64 * 1024);
  q.release();
  EXPECT_LE(sent->bytes.capacity(), OutputQueue::keptFrameCapacity);
  EXPECT_GE(small->bytes.capacity(), 100u);
  EXPECT_EQ(started->bytes.size(), 64u * 1024);  // the socket has taken part of it
  EXPECT_EQ(queued->bytes.size(), 64u * 1024);   // queued behind it
}

}  // namespace
}  // namespace wsc::websocket
