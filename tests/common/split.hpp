#pragma once
// Every way the network may cut a stream in two, for the tests of the pure readers.
#include <cstddef>
#include <string_view>

namespace wsc {

// Calls check(first, second, cut) for every cut of `bytes` into two pieces, from everything in
// the second piece (cut 0) to everything in the first (cut == bytes.size()).
template <class Check>
void atEverySplit(std::string_view bytes, Check&& check) {
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) check(bytes.substr(0, cut), bytes.substr(cut), cut);
}

}  // namespace wsc
