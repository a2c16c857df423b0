#include "websocket/compression.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>

namespace wsc::websocket::compression {
namespace {

constexpr int minWindowBits = 9;  // raw deflate cannot use a smaller window
constexpr int maxWindowBits = 15;
// Measured on 1 KiB messages with a reset before each: smaller levels make the hash table
// cheaper to clear but split each message into many small blocks, which costs far more.
constexpr int memLevel = 8;

// The streams of one thread, made on first use and released when the thread ends.
struct Streams {
  std::array<std::unique_ptr<z_stream>, maxWindowBits - minWindowBits + 1> deflaters;
  std::unique_ptr<z_stream> inflater;
  std::string scratch;  // holds a compressed message while it is inflated

  ~Streams() {
    for (auto& d : deflaters) {
      if (d) deflateEnd(d.get());
    }
    if (inflater) inflateEnd(inflater.get());
  }
};

Streams& streams() {
  thread_local Streams s;
  return s;
}

z_stream& deflater(int windowBits) {
  windowBits = std::clamp(windowBits, minWindowBits, maxWindowBits);
  auto& slot = streams().deflaters[static_cast<std::size_t>(windowBits - minWindowBits)];
  if (!slot) {
    slot = std::make_unique<z_stream>();
    if (deflateInit2(slot.get(), 1, Z_DEFLATED, -windowBits, memLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::bad_alloc();
    }
  } else {
    deflateReset(slot.get());
  }
  return *slot;
}

z_stream& inflater() {
  auto& slot = streams().inflater;
  if (!slot) {
    slot = std::make_unique<z_stream>();
    if (inflateInit2(slot.get(), -maxWindowBits) != Z_OK) throw std::bad_alloc();
  } else {
    inflateReset(slot.get());
  }
  return *slot;
}

Bytef* bytes(const char* p) { return reinterpret_cast<Bytef*>(const_cast<char*>(p)); }

// The end of a sync flush, and an empty final stored block, so that inflate sees a whole stream.
constexpr char tail[] = "\x00\x00\xff\xff\x01\x00\x00\xff\xff";

}  // namespace

void deflateMessage(std::string_view payload, int windowBits, std::string& out) {
  z_stream& z = deflater(windowBits);
  z.next_in = bytes(payload.data());
  z.avail_in = static_cast<uInt>(payload.size());
  const std::size_t base = out.size();
  std::size_t produced = 0;
  std::size_t room = payload.size() + payload.size() / 16 + 64;
  for (;;) {
    out.resize(base + produced + room);
    z.next_out = bytes(out.data() + base + produced);
    z.avail_out = static_cast<uInt>(room);
    deflate(&z, Z_SYNC_FLUSH);
    produced += room - z.avail_out;
    if (z.avail_out != 0) break;  // the flush is complete once output room is left over
    room *= 2;
  }
  // A sync flush always ends with the empty stored block 00 00 FF FF.
  out.resize(base + produced - 4);
}

InflateResult inflateMessage(std::string& message, std::size_t limit) {
  Streams& s = streams();
  std::string& in = s.scratch;
  in.swap(message);
  message.clear();
  z_stream& z = inflater();
  const std::string_view inputs[] = {in, std::string_view(tail, sizeof tail - 1)};
  std::size_t next = 0;
  z.avail_in = 0;
  std::size_t produced = 0;
  InflateResult result;
  for (;;) {
    if (z.avail_in == 0 && next < 2) {
      z.next_in = bytes(inputs[next].data());
      z.avail_in = static_cast<uInt>(inputs[next].size());
      ++next;
    }
    if (produced == message.size()) {
      if (produced > limit) {
        result.status = InflateStatus::TooBig;
        break;
      }
      message.resize(std::min(std::max<std::size_t>(2 * produced, 4096), limit + 1));
    }
    z.next_out = bytes(message.data() + produced);
    z.avail_out = static_cast<uInt>(message.size() - produced);
    const int ret = inflate(&z, Z_NO_FLUSH);
    produced = message.size() - z.avail_out;
    if (ret == Z_STREAM_END) break;
    const bool stalled = z.avail_in == 0 && next == 2 && z.avail_out != 0;
    if ((ret != Z_OK && ret != Z_BUF_ERROR) || stalled) {
      result.status = InflateStatus::Failed;
      result.error = std::string("inflate: ") + (z.msg != nullptr ? z.msg : "unexpected end of compressed data");
      break;
    }
  }
  if (result.status == InflateStatus::Ok && produced > limit) result.status = InflateStatus::TooBig;
  message.resize(result.status == InflateStatus::Ok ? produced : 0);
  // A huge message must not pin its memory in the thread for good.
  if (in.capacity() > 65536) std::string().swap(in);
  return result;
}

}  // namespace wsc::websocket::compression
