// The echo acknowledgement of a wsconsole.v2 connection: which input bytes a drain of the
// terminal at a given time covers, when the next write falls due, and what a client's `h`
// asks for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/ws/v2/hints.hpp"

namespace wsc::server::ws::v2 {
namespace {

using namespace std::chrono_literals;

constexpr int none = -1;

// One call: `w` wrote `count` bytes at `ms`, `d` drained at `ms` (giving `n`, or none when -1),
// `r` reset. After it the next deadline is `due` ms (none when -1).
struct Step {
  char op;
  std::uint64_t count;
  int ms;
  long long n;
  int due;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

std::vector<Step> ringFullOf(int writes) {
  std::vector<Step> steps;
  for (int i = 0; i < writes; ++i) steps.push_back({'w', 1, i, none, 50});
  return steps;
}

std::vector<Step> then(std::vector<Step> steps, std::initializer_list<Step> more) {
  steps.insert(steps.end(), more);
  return steps;
}

TEST(V2EchoAcks, CoversExactlyTheBytesWrittenAtLeastTheHoldBeforeTheDrain) {
  const Case cases[] = {
      {"nothing before 50 ms", {{'w', 3, 0, none, 50}, {'d', 0, 49, none, 50}, {'d', 0, 50, 3, none}}},
      // An acknowledgement comes no sooner than 5 ms after the one before it.
      {"only the writes old enough, acknowledged 5 ms apart at the least",
       {{'w', 1, 0, none, 50},
        {'w', 2, 10, none, 50},
        {'w', 4, 30, none, 50},
        {'d', 0, 59, 1, 64},
        {'d', 0, 63, none, 64},
        {'d', 0, 64, 3, 80},
        {'d', 0, 79, none, 80},
        {'d', 0, 80, 7, none}}},
      {"a drain late by far covers everything at once",
       {{'w', 5, 0, none, 50}, {'w', 6, 40, none, 50}, {'d', 0, 1000, 11, none}}},
      {"given only when it grows", {{'w', 2, 0, none, 50}, {'d', 0, 60, 2, none}, {'d', 0, 70, none, none}}},
      {"a drain with nothing written", {{'d', 0, 100, none, none}}},
      {"a write of nothing is no write", {{'w', 0, 0, none, none}, {'d', 0, 100, none, none}}},
      {"writes during the hold wait for their own",
       {{'w', 1, 0, none, 50}, {'d', 0, 30, none, 50}, {'w', 1, 40, none, 50}, {'d', 0, 60, 1, 90},
        {'d', 0, 95, 2, none}}},
      {"the count goes on across acknowledgements",
       {{'w', 4, 0, none, 50}, {'d', 0, 50, 4, none}, {'w', 3, 100, none, 150}, {'d', 0, 150, 7, none}}},
      {"a reset counts afresh and forgets what was uncovered",
       {{'w', 9, 0, none, 50}, {'d', 0, 50, 9, none}, {'w', 5, 60, none, 110}, {'r', 0, 0, none, none},
        {'w', 2, 70, none, 120}, {'d', 0, 200, 2, none}}},
      // Sixteen writes fill the ring; the seventeenth merges into the sixteenth, taking its
      // time: the sixteenth's bytes (written at 15) wait for the seventeenth's due time (66,
      // then 70 for the 5 ms between acknowledgements).
      {"a full ring merges into the newest",
       then(ringFullOf(17), {{'d', 0, 65, 15, 70}, {'d', 0, 69, none, 70}, {'d', 0, 70, 17, none}})},
      {"every write beyond the ring merges into the newest",
       then(ringFullOf(20), {{'d', 0, 65, 15, 70}, {'d', 0, 69, none, 70}, {'d', 0, 70, 20, none}})},
      {"a ring emptied takes sixteen writes again",
       then(ringFullOf(16), {{'d', 0, 100, 16, none}, {'w', 1, 200, none, 250}, {'d', 0, 250, 17, none}})},
  };
  const auto at = [](int ms) { return EchoAcks::Time() + std::chrono::milliseconds(ms); };
  for (const Case& c : cases) {
    EchoAcks acks;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const std::string where = std::string(c.name) + ", step " + std::to_string(i);
      if (step.op == 'w') {
        acks.wrote(step.count, at(step.ms));
      } else if (step.op == 'r') {
        acks.reset();
      } else {
        const auto n = acks.drained(at(step.ms));
        EXPECT_EQ(n, step.n == none ? std::nullopt : std::optional<std::uint64_t>(step.n)) << where;
      }
      const auto due = acks.nextDeadline();
      EXPECT_EQ(due, step.due == none ? std::nullopt : std::optional(at(step.due))) << where;
      EXPECT_EQ(acks.uncovered(), step.due != none) << where;
    }
  }
}

TEST(V2Hints, TheClientAsksByLetterAndEachAskStartsAfresh) {
  struct Row {
    const char* letters;
    bool echo, mode;
  } rows[] = {
      {"et", true, true}, {"te", true, true}, {"t", false, true}, {"e", true, false},
      {"", false, false}, {"ET", false, false}, {"xyzetq", true, true}, {"eeee", true, false},
  };
  for (const Row& r : rows) {
    HintsAsked asked;
    asked.modeSent = "el";
    asked.ask(r.letters);
    EXPECT_EQ(asked.echo, r.echo) << r.letters;
    EXPECT_EQ(asked.mode, r.mode) << r.letters;
    EXPECT_EQ(asked.any(), r.echo || r.mode) << r.letters;
    EXPECT_EQ(asked.modeSent, "") << r.letters;  // the next mode goes out whatever it is
  }
  EXPECT_EQ(modeLetters(false, false, false), "");
  EXPECT_EQ(modeLetters(true, true, true), "elf");
  EXPECT_EQ(modeLetters(false, true, true), "lf");
}

}  // namespace
}  // namespace wsc::server::ws::v2
