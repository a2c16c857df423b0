// Message compression checked against zlib used directly, as a client would use it.
#include "websocket/compression.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "ws_test_client.hpp"

namespace wsc::websocket::compression {
namespace {

using testclient::deflateRaw;
using testclient::inflateRaw;

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

std::string terminalText(std::size_t n) {
  std::string out;
  while (out.size() < n) out += "drwxr-xr-x  2 user user 4096 Jan  1 12:00 \x1b[01;34mdir" + std::to_string(out.size()) + "\x1b[0m\r\n";
  return out.substr(0, n);
}

TEST(Compression, EachMessageInflatesOnItsOwnWithAFreshClientState) {
  const std::vector<std::string> messages = {"", "a", terminalText(1024), randomBytes(1024, 1), terminalText(200000),
                                             randomBytes(100000, 2), terminalText(1024)};
  for (const auto& m : messages) {
    std::string out = "prefix kept";
    deflateMessage(m, 15, out);
    ASSERT_EQ(out.substr(0, 11), "prefix kept");
    auto inflated = inflateRaw(out.substr(11));
    ASSERT_TRUE(inflated) << m.size();
    EXPECT_EQ(*inflated, m);
  }
  std::string small;
  deflateMessage(terminalText(1024), 15, small);
  EXPECT_LT(small.size(), 400u);  // level 1 still compresses terminal output well
}

// What a terminal sends: a directory listing, a package log and a build log, lines ended by
// CR LF as the terminal writes them.
std::string terminalCorpus() {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "data" / "terminal_output.txt", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Compression, EveryLengthUpToAReadInflatesExactly) {
  // The short ones are where an encoder likes to take shortcuts (stored blocks, no flush).
  const std::string text = terminalText(1024);
  const std::string noise = randomBytes(1024, 5);
  for (std::size_t n = 0; n <= 1024; ++n) {
    for (const std::string* source : {&text, &noise}) {
      std::string out;
      deflateMessage(std::string_view(*source).substr(0, n), 15, out);
      ASSERT_EQ(inflateRaw(out), source->substr(0, n)) << n;
    }
  }
}

TEST(Compression, TerminalOutputIsNoLargerThanWithZlibLevel1) {
  const std::string corpus = terminalCorpus();
  ASSERT_GT(corpus.size(), 32u * 1024);
  // Whole reads, and the short messages of interactive use (keystroke echoes, prompts, short
  // lines), which take another way through the encoder.
  for (std::size_t length : {1024, 1, 7, 32, 63, 64}) {
    std::size_t ours = 0, zlib = 0;
    for (std::size_t at = 0; at < corpus.size(); at += length) {
      const std::string message = corpus.substr(at, length);
      std::string out;
      deflateMessage(message, 15, out);
      ASSERT_EQ(inflateRaw(out), message) << length << " at " << at;
      ours += out.size();
      zlib += deflateRaw(message, 1).size();  // fresh state, tail removed
    }
    EXPECT_LE(static_cast<double>(ours), 1.05 * static_cast<double>(zlib))
        << length << "-byte messages: " << ours << " bytes against zlib's " << zlib;
    if (length == 1024) {
      EXPECT_LT(ours, corpus.size() / 3);  // and it really compresses
    }
  }
}

TEST(Compression, UsesNoLargerWindowThanTheClientAllows) {
  // Repeats 1000 bytes apart: a 512-byte window cannot reach back to them.
  const std::string block = randomBytes(1000, 3);
  const std::string message = block + block + block;
  std::string narrow, wide;
  deflateMessage(message, 9, narrow);
  deflateMessage(message, 15, wide);
  EXPECT_EQ(inflateRaw(narrow, 9), message);
  EXPECT_EQ(inflateRaw(wide, 15), message);
  EXPECT_FALSE(inflateRaw(wide, 9));  // so the window really differs
  EXPECT_LT(wide.size(), 1500u);
}

TEST(Compression, InflatesClientMessages) {
  for (const auto& m : {std::string(), std::string("ls -l\r"), terminalText(50000), randomBytes(5000, 4)}) {
    std::string message = deflateRaw(m);
    ASSERT_EQ(inflateMessage(message, 1 << 20).status, InflateStatus::Ok);
    EXPECT_EQ(message, m);
  }
  // A client that ends its stream with a final block is understood too.
  std::string finished = deflateRaw("done", 6, true);
  EXPECT_EQ(inflateMessage(finished, 100).status, InflateStatus::Ok);
  EXPECT_EQ(finished, "done");
}

TEST(Compression, ReportsCorruptInput) {
  std::string corrupt = "\xff\xff\xff\xff";  // block type 3 does not exist
  auto r = inflateMessage(corrupt, 1000);
  EXPECT_EQ(r.status, InflateStatus::Failed);
  EXPECT_EQ(r.error, "inflate: invalid block type");
  // The next message starts fresh.
  std::string good = deflateRaw("fine");
  EXPECT_EQ(inflateMessage(good, 1000).status, InflateStatus::Ok);
  EXPECT_EQ(good, "fine");
}

TEST(Compression, StopsAtTheLimit) {
  const std::size_t limit = 16 << 20;
  std::string exact = deflateRaw(std::string(limit, 'z'));
  EXPECT_LT(exact.size(), 64u * 1024);
  EXPECT_EQ(inflateMessage(exact, limit).status, InflateStatus::Ok);
  EXPECT_EQ(exact.size(), limit);
  std::string over = deflateRaw(std::string(limit + 1, 'z'));
  EXPECT_EQ(inflateMessage(over, limit).status, InflateStatus::TooBig);
  EXPECT_TRUE(over.empty());
}

}  // namespace
}  // namespace wsc::websocket::compression
