#pragma once
// The echo hints of a wsconsole.v2 connection: what the client asked for (`h`), when the echo
// of its input has had time to come (`e`), and what the terminal is set to (`t`). A client
// that asked for none of them costs nothing here.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wsc::server::ws::v2 {

// The hints this server offers, the payload of its `h`.
inline constexpr std::string_view offeredHints = "et";

// The hints a client asked for in its latest `h` (letters this server does not know are
// ignored), and the last mode it was sent.
struct HintsAsked {
  bool echo = false;  // `e`
  bool mode = false;  // `t`
  std::string modeSent;  // the payload of the last `t` this connection was sent

  bool any() const { return echo || mode; }
  // Takes the letters of a client's `h`, whose reader has checked them.
  void ask(std::string_view letters);
};

// The payload of a `t`: `e` echo, `l` line mode, `f` a foreign process group in the
// foreground, in that order.
std::string modeLetters(bool echoes, bool lineMode, bool foreign);

// Which of the client's input bytes have had their echo: the writes to the terminal not yet
// covered, each with the count of input bytes up to it and its time, and the count covered so
// far. A write is covered once the terminal is found empty at least `hold` after it. Times are
// the caller's; nothing here reads a clock.
class EchoAcks {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds hold{50};
  // Acknowledgements are given at least this far apart: keys that come faster than that (a
  // key repeating, a client typing from a script) get one `e` for several instead of one
  // after every echo, which would double the messages of a stream of keys. A person's keys
  // come further apart, and this is well below a frame.
  static constexpr std::chrono::milliseconds spacing{5};
  // The writes kept apart; one more merges into the newest, which only puts its
  // acknowledgement off.
  static constexpr std::size_t ringSize = 16;

  // Counts afresh from 0, nothing uncovered (a client's `h`).
  void reset() { *this = EchoAcks(); }

  // `count` input bytes were written to the terminal at `at`.
  void wrote(std::uint64_t count, Time at);

  // The terminal was read empty at `at`: covers every write made at or before `at` - hold,
  // and gives the count covered when it grew since the last one given, unless the last one
  // was given less than `spacing` before (the writes then wait for the next drain).
  std::optional<std::uint64_t> drained(Time at);

  // When the oldest uncovered write is due (its time + hold, or `spacing` after the last
  // acknowledgement given if that is later); nothing while none is.
  std::optional<Time> nextDeadline() const;

  bool uncovered() const { return size_ > 0; }

 private:
  struct Write {
    std::uint64_t total = 0;  // the input bytes written up to and with this write
    Time at{};
  };
  const Write& oldest() const { return ring_[first_]; }

  std::array<Write, ringSize> ring_{};
  std::size_t first_ = 0, size_ = 0;
  std::uint64_t written_ = 0;  // input bytes written since the count began
  std::uint64_t told_ = 0;     // the count covered and given
  std::optional<Time> toldAt_;  // when it was given
};

}  // namespace wsc::server::ws::v2
