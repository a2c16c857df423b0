#pragma once
// The buffer of a wsconsole.v2 output message: its type byte, then terminal output, so the
// message leaves as it was read, without a copy to put the type in front.
#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace wsc::server::ws::v2 {

// The most terminal output one message carries. Larger messages cost both ends less per
// byte; smaller ones leave sooner behind a slow link.
inline constexpr std::size_t maxOutputPerMessage = 64 * 1024;

// Output that fits in the small array, kept inline wherever the message lives, stays there.
// Once the array is full (the terminal has more) the message moves to a heap buffer of the
// largest message, which release() gives back: a session whose terminal is quiet holds none.
class OutputMessage {
 public:
  static constexpr std::size_t smallCapacity = 1024;

  explicit OutputMessage(char type) { small_[0] = type; }
  OutputMessage(const OutputMessage&) = delete;
  OutputMessage& operator=(const OutputMessage&) = delete;

  // Where the next read goes: at most `limit` bytes, and none once the message is full.
  std::span<char> space(std::size_t limit);
  void added(std::size_t n) { size_ += n; }
  bool full() const { return size_ == maxOutputPerMessage; }

  // The output held.
  std::string_view output() const { return {data() + 1, size_}; }
  // The type byte and the first `n` bytes of output.
  std::string_view message(std::size_t n) const { return {data(), 1 + n}; }

  // Keeps only the last `n` bytes of output (the start of a character cut by the read).
  void keepLast(std::size_t n);

  // Moves back to the small array. Only while the output held fits there.
  void release();
  // Whether the heap buffer is held.
  bool large() const { return large_ != nullptr; }

 private:
  char* data() { return large_ ? large_.get() : small_.data(); }
  const char* data() const { return large_ ? large_.get() : small_.data(); }

  std::array<char, 1 + smallCapacity> small_;
  std::unique_ptr<char[]> large_;
  std::size_t size_ = 0;
};

}  // namespace wsc::server::ws::v2
