#include "websocket/compression.hpp"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace wsc::websocket::compression {
namespace {

constexpr int minWindowBits = 9;  // raw deflate cannot use a smaller window
constexpr int maxWindowBits = 15;

// Outgoing messages are compressed by igzip at its level 1, from a fresh state each: a match
// finder over the message, then Huffman codes made for that message alone. Any encoder may
// take its place whose output stays within 5 % of zlib's level 1 on terminal text and inflates
// message by message with zlib; igzip is the fastest measured that does (zlib's level 1 spends
// most of its time per message on set-up). The measurements: bench/README.md, section
// "permessage-deflate". Its one-call form is not used: it sends short or incompressible input
// as stored blocks without the sync flush that a client's 00 00 FF FF must complete. The level
// buffer holds the match tokens of one block; the smallest one fits a whole 1 KiB message, and
// longer payloads take several blocks.
struct Deflater {
  isal_zstream stream;
  std::array<std::uint8_t, ISAL_DEF_LVL1_MIN> levelBuffer;
};

// Messages shorter than this (an echoed keystroke, a prompt) go through igzip's level 0 with
// the fixed Huffman codes of DEFLATE instead. Making codes for them is most of level 1's cost,
// and for so few symbols the fixed codes are what level 1 ends up sending anyway. Up to this
// length the output still meets the size rule above (measured: bench/README.md, section
// "permessage-deflate").
constexpr std::size_t shortMessage = 64;

// The streams of one thread, made on first use and released when the thread ends.
struct Streams {
  std::unique_ptr<Deflater> deflater;
  std::unique_ptr<isal_zstream> shortDeflater;
  std::unique_ptr<z_stream> inflater;
  std::string scratch;  // holds a compressed message while it is inflated

  ~Streams() {
    if (inflater) inflateEnd(inflater.get());
  }
};

Streams& streams() {
  thread_local Streams s;
  return s;
}

void prepare(isal_zstream& z, int windowBits) {
  z.hist_bits = static_cast<std::uint16_t>(std::clamp(windowBits, minWindowBits, maxWindowBits));
  z.flush = SYNC_FLUSH;
  z.end_of_stream = 0;
}

isal_zstream& deflater(int windowBits) {
  auto& slot = streams().deflater;
  if (!slot) {
    slot = std::make_unique<Deflater>();
    isal_deflate_init(&slot->stream);
  } else {
    isal_deflate_reset(&slot->stream);
  }
  isal_zstream& z = slot->stream;
  z.level = 1;
  z.level_buf = slot->levelBuffer.data();
  z.level_buf_size = static_cast<std::uint32_t>(slot->levelBuffer.size());
  prepare(z, windowBits);
  return z;
}

isal_zstream& shortDeflater(int windowBits) {
  auto& slot = streams().shortDeflater;
  if (!slot) {
    slot = std::make_unique<isal_zstream>();
    isal_deflate_init(slot.get());
  } else {
    isal_deflate_reset(slot.get());
  }
  isal_zstream& z = *slot;
  z.level = 0;
  if (isal_deflate_set_hufftables(&z, nullptr, IGZIP_HUFFTABLE_STATIC) != COMP_OK) {
    throw std::runtime_error("deflate: igzip refused the fixed Huffman codes");
  }
  prepare(z, windowBits);
  return z;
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
  isal_zstream& z = payload.size() < shortMessage ? shortDeflater(windowBits) : deflater(windowBits);
  z.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(payload.data()));
  z.avail_in = static_cast<std::uint32_t>(payload.size());
  const std::size_t base = out.size();
  std::size_t produced = 0;
  // Enough for almost every message at once: a Huffman header, the payload, the flush.
  std::size_t room = payload.size() + payload.size() / 16 + ISAL_DEF_MAX_HDR_SIZE + 64;
  for (;;) {
    out.resize(base + produced + room);
    z.next_out = reinterpret_cast<std::uint8_t*>(out.data() + base + produced);
    z.avail_out = static_cast<std::uint32_t>(room);
    if (isal_deflate(&z) != COMP_OK) throw std::runtime_error("deflate: igzip refused its settings");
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
