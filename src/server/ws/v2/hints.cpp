#include "server/ws/v2/hints.hpp"

#include <algorithm>

namespace wsc::server::ws::v2 {

void HintsAsked::ask(std::string_view letters) {
  echo = letters.find('e') != std::string_view::npos;
  mode = letters.find('t') != std::string_view::npos;
  modeSent.clear();
}

std::string modeLetters(bool echoes, bool lineMode, bool foreign) {
  std::string letters;
  if (echoes) letters += 'e';
  if (lineMode) letters += 'l';
  if (foreign) letters += 'f';
  return letters;
}

void EchoAcks::wrote(std::uint64_t count, Time at) {
  if (count == 0) return;
  written_ += count;
  if (size_ == ringSize) {
    Write& newest = ring_[(first_ + size_ - 1) % ringSize];
    newest = {written_, at};
    return;
  }
  ring_[(first_ + size_) % ringSize] = {written_, at};
  ++size_;
}

std::optional<std::uint64_t> EchoAcks::drained(Time at) {
  if (toldAt_ && at < *toldAt_ + spacing) return std::nullopt;
  std::uint64_t covered = told_;
  while (size_ > 0 && oldest().at + hold <= at) {
    covered = oldest().total;
    first_ = (first_ + 1) % ringSize;
    --size_;
  }
  if (covered == told_) return std::nullopt;
  told_ = covered;
  toldAt_ = at;
  return covered;
}

std::optional<EchoAcks::Time> EchoAcks::nextDeadline() const {
  if (size_ == 0) return std::nullopt;
  const Time due = oldest().at + hold;
  return toldAt_ ? std::max(due, *toldAt_ + spacing) : due;
}

}  // namespace wsc::server::ws::v2
