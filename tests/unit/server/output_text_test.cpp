// Terminal output cut anywhere by the reads still reaches the client as the same text, in
// messages of whole characters.
#include "server/ws/output_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "../../common/split.hpp"
#include "base/utf8.hpp"

namespace wsc::server::ws {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Pumped {
  std::vector<std::string> messages;
  std::string carried;  // held back when the output ended
};

// The output pump's steps without the sockets: the terminal hands over `deliveries` one after
// the other, and each read takes what fits in a 1024-byte buffer after the carried bytes.
Pumped pump(std::initializer_list<std::string_view> deliveries) {
  std::array<char, 1024> buf;
  std::size_t carried = 0;
  std::string repaired;
  Pumped out;
  for (std::string_view rest : deliveries) {
    while (!rest.empty()) {
      const std::size_t n = std::min(rest.size(), buf.size() - carried);
      std::memcpy(buf.data() + carried, rest.data(), n);
      rest.remove_prefix(n);
      const std::string_view got(buf.data(), carried + n);
      const OutputText text = completeCharacters(got, repaired);
      if (!text.send.empty()) out.messages.emplace_back(text.send);
      carried = text.carried;
      EXPECT_LT(carried, 4u) << "more than the start of one character held back";
      std::memmove(buf.data(), got.data() + got.size() - carried, carried);
    }
  }
  out.carried.assign(buf.data(), carried);
  return out;
}

TEST(OutputText, SameTextInWholeCharactersWhereverTheReadsCut) {
  struct Case {
    const char* name;
    std::string output, text, carried;
  };
  const Case cases[] = {
      {"ascii", "hello\r\n", "hello\r\n", ""},
      {"a character of each length", "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9Ex", "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9Ex", ""},
      {"stray and impossible bytes", "a\x80" "b\xC0\xAF" "c\xF5", "a" + R + "b" + R + R + "c" + R, ""},
      {"a character cut short by the next", "\xE2\x82\xC3\xA9", R + "\xC3\xA9", ""},
      {"output ends inside a character", "ok\xF0\x9F\x98", "ok", "\xF0\x9F\x98"},
      {"a character cut by a 1024-byte read", std::string(1023, 'a') + "\xE2\x82\xAC" + "b",
       std::string(1023, 'a') + "\xE2\x82\xAC" + "b", ""},
      {"a 4-byte character cut by a 1024-byte read", std::string(1022, 'a') + "\xF0\x9F\x98\x80",
       std::string(1022, 'a') + "\xF0\x9F\x98\x80", ""},
  };
  for (const Case& c : cases) {
    atEverySplit(c.output, [&](std::string_view first, std::string_view second, std::size_t cut) {
      const Pumped p = pump({first, second});
      std::string joined;
      for (const std::string& m : p.messages) {
        EXPECT_TRUE(base::utf8::valid(m)) << c.name << ", cut at " << cut;
        joined += m;
      }
      EXPECT_EQ(joined, c.text) << c.name << ", cut at " << cut;
      EXPECT_EQ(p.carried, c.carried) << c.name << ", cut at " << cut;
    });
  }
}

}  // namespace
}  // namespace wsc::server::ws
