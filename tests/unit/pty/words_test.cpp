/*
 * Checks how a command text is cut into words at white space, in ASCII and in UTF-8. One table
 * pairs each text with its expected words, and a single loop compares them. Quotes, backslashes
 * and invalid bytes get no special meaning and stay in their word.
 */
#include <gtest/gtest.h>

#include "pty/pty.hpp"

namespace {

using Words = std::vector<std::string>;

struct SplitCase {
  const char* name;
  std::string text;
  Words words;
};

TEST(SplitWords, CutsAtRunsOfWhiteSpace) {
  // Literals are broken after a hex escape because the escape would otherwise swallow a following
  // letter such as "b". In the overlong case, e0 82 a0 would decode to U+00A0 if its length were
  // not checked, yet it must stay in the word. A stray e2 before c2 a0 stays with "a", and the
  // separator after it still cuts.
  const SplitCase cases[] = {
      {"empty", "", {}},
      {"white space only", " \t\n\v\f\r ", {}},
      {"runs before, between and after", "   sh   -c  ls   ", {"sh", "-c", "ls"}},
      {"every ASCII separator", "a\tb\nc\vd\fe\rf g", {"a", "b", "c", "d", "e", "f", "g"}},
      {"quotes do not group", "echo 'a b' \"c d\"", {"echo", "'a", "b'", "\"c", "d\""}},
      {"no expansion or escapes", "echo $HOME a\\ b *", {"echo", "$HOME", "a\\", "b", "*"}},
      {"other control bytes are word bytes", "a\x1c" "b\x01" "c", {"a\x1c" "b\x01" "c"}},
      {"next line U+0085", "a\xc2\x85" "b", {"a", "b"}},
      {"no-break space U+00A0", "\xc2\xa0" "a\xc2\xa0\xc2\xa0" "b\xc2\xa0", {"a", "b"}},
      {"ogham space U+1680", "a\xe1\x9a\x80" "b", {"a", "b"}},
      {"en quad U+2000", "a\xe2\x80\x80" "b", {"a", "b"}},
      {"hair space U+200A", "a\xe2\x80\x8a" "b", {"a", "b"}},
      {"zero width space U+200B is no separator", "a\xe2\x80\x8b" "b", {"a\xe2\x80\x8b" "b"}},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", {"a", "b", "c"}},
      {"narrow no-break space U+202F", "a\xe2\x80\xaf" "b", {"a", "b"}},
      {"medium mathematical space U+205F", "a\xe2\x81\x9f" "b", {"a", "b"}},
      {"ideographic space U+3000", "a\xe3\x80\x80" "b", {"a", "b"}},
      {"other letters stay whole", "caf\xc3\xa9 \xe6\x97\xa5", {"caf\xc3\xa9", "\xe6\x97\xa5"}},
      {"invalid bytes are word bytes", "\xff" "a \xc2 \x80", {"\xff" "a", "\xc2", "\x80"}},
      {"truncated separator is a word", "a\xe2\x80", {"a\xe2\x80"}},
      {"stray lead byte before a separator", "a\xe2\xc2\xa0" "b", {"a\xe2", "b"}},
      {"overlong no-break space is no separator", "a\xe0\x82\xa0" "b", {"a\xe0\x82\xa0" "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wsc::pty::splitWords(c.text), c.words) << c.name;
  }
}

}  // namespace
