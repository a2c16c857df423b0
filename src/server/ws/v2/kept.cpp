#include "server/ws/v2/kept.hpp"

#include <algorithm>
#include <cstring>

namespace wsc::server::ws::v2 {

void KeptOutput::append(std::string_view bytes) {
  end_ += bytes.size();
  while (!bytes.empty()) {
    if (chunks_.empty() || chunks_.back().size == chunks_.back().capacity) {
      Chunk c;
      c.capacity = chunks_.empty() && bytes.size() <= smallChunk ? smallChunk : largeChunk;
      if (c.capacity == largeChunk && !spares_.empty()) {
        c.bytes = std::move(spares_.back());
        spares_.pop_back();
      } else {
        c.bytes = std::make_unique_for_overwrite<char[]>(c.capacity);
      }
      chunks_.push_back(std::move(c));
    }
    Chunk& last = chunks_.back();
    const std::size_t n = std::min(bytes.size(), last.capacity - last.size);
    std::memcpy(last.bytes.get() + last.size, bytes.data(), n);
    last.size += n;
    bytes.remove_prefix(n);
  }
}

void KeptOutput::retire(Chunk& c) {
  if (c.capacity == largeChunk) spares_.push_back(std::move(c.bytes));
}

void KeptOutput::acknowledge(std::uint64_t total) {
  if (total <= begin_) return;
  auto drop = static_cast<std::size_t>(std::min(total, end_) - begin_);
  begin_ += drop;
  std::size_t whole = 0;  // chunks wholly acknowledged
  while (whole < chunks_.size() && drop > 0) {
    const std::size_t left = chunks_[whole].size - skip_;
    if (drop < left) {
      skip_ += drop;
      break;
    }
    drop -= left;
    skip_ = 0;
    retire(chunks_[whole++]);
  }
  chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(whole));
  if (chunks_.empty()) std::vector<Chunk>().swap(chunks_);  // an empty vector holds no memory
}

std::size_t KeptOutput::copy(std::uint64_t from, std::size_t max, std::string& out) const {
  auto skip = static_cast<std::size_t>(from - begin_) + skip_;
  std::size_t copied = 0;
  for (const Chunk& c : chunks_) {
    if (copied == max) break;
    if (skip >= c.size) {
      skip -= c.size;
      continue;
    }
    const std::size_t n = std::min(c.size - skip, max - copied);
    out.append(c.bytes.get() + skip, n);
    copied += n;
    skip = 0;
  }
  return copied;
}

std::size_t KeptOutput::memory() const {
  std::size_t total = spares_.size() * largeChunk + spares_.capacity() * sizeof(spares_[0]);
  for (const Chunk& c : chunks_) total += c.capacity;
  return total + chunks_.capacity() * sizeof(Chunk);
}

}  // namespace wsc::server::ws::v2
