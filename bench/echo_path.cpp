#include "echo_path.hpp"

#include <algorithm>

namespace wsc::bench {

std::vector<std::vector<double>> interleavedRoundTrips(const std::vector<EchoPath*>& paths, int count, int block) {
  std::vector<std::vector<double>> out(paths.size());
  for (auto& v : out) v.reserve(static_cast<std::size_t>(count));
  for (int done = 0; done < count; done += block) {
    const int n = std::min(block, count - done);
    // The path that goes first moves on with every block, so that none always follows the same one.
    const std::size_t first = static_cast<std::size_t>(done / block);
    for (std::size_t k = 0; k < paths.size(); ++k) {
      const std::size_t p = (first + k) % paths.size();
      for (int i = done; i < done + n; ++i) out[p].push_back(paths[p]->roundTrip(static_cast<char>('a' + i % 26)));
    }
  }
  return out;
}

}  // namespace wsc::bench
