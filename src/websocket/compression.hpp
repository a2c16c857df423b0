#pragma once
// Message compression for permessage-deflate without context takeover: every message is
// compressed and inflated with a fresh state, so one deflate and one inflate stream per
// thread serve every connection on it and a connection holds no compression memory.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wsc::websocket::compression {

// Appends `payload` compressed (raw deflate at level 1 with a window of 2^windowBits, ended
// by a sync flush whose trailing 00 00 FF FF is removed) to `out`. windowBits: 9 to 15.
void deflateMessage(std::string_view payload, int windowBits, std::string& out);

enum class InflateStatus { Ok, TooBig, Failed };

struct InflateResult {
  InflateStatus status = InflateStatus::Ok;
  std::optional<std::string> error;  // for Failed, e.g. "inflate: invalid block type"
};

// Replaces the compressed payload in `message` with its inflated form, after the sync-flush
// tail and an empty final block are appended. TooBig: it would inflate past `limit` bytes.
InflateResult inflateMessage(std::string& message, std::size_t limit);

}  // namespace wsc::websocket::compression
