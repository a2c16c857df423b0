// wsc_bench: measures the server against references of the machine's own limits, in
// interleaved rounds, and prints one table of medians and ratios.
//
//   wsc_bench [--smoke] [--rounds N] [--size-mib N] [--only SCENARIO] [--server PATH]
//             [--compare PATH]
//
// SCENARIO is one of output, keystrokes, streams, setup, detached, silent, interrupt, hints (for profiling one of them).
//
// The server binary comes from --server or the environment variable WSCONSOLE. --compare
// runs the compressed stream, the wsconsole.v2 streams (with the browser's) and the keystrokes
// of every round through a second build too (an earlier one, say, or one with another
// constant), and sets the first against it.
//
// Every wsconsole.v2 figure has the plain protocol measured in the same round beside it.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browser.hpp"
#include "common.hpp"
#include "echo_path.hpp"
#include "pty_ref.hpp"
#include "relay_ref.hpp"
#include "scenarios.hpp"
#include "server_proc.hpp"
#include "ws_client.hpp"

namespace fs = std::filesystem;
using namespace wsc::bench;

namespace {

struct Config {
  bool smoke = false;
  int rounds = 5;
  std::uint64_t streamBytes = 256ull << 20;  // the one-session output file
  std::uint64_t manyBytes = 32ull << 20;     // per session when 10 stream at once
  std::uint64_t browserBytes = 64ull << 20;  // the file Chromium receives
  int streams = 10;
  int roundTrips = 20000;
  std::vector<std::size_t> levels = {100, 1000, 5000};
  std::size_t inFlight = 100;
  std::size_t silent = 5000;
  std::string only;  // run just this scenario
  std::string server;
  std::string compare;  // a second server binary for the compressed and v2 streams and the keystrokes
};

// Values of one scenario across the rounds, with its reference and the unit to print.
struct Row {
  std::string unit;
  std::string reference;  // what the ratio is taken against
  std::vector<double> values, refs;
  int precision = 0;
};

// Rows keep the order in which they were first filled.
class Table {
 public:
  Row& row(const std::string& name, const std::string& unit, const std::string& reference, int precision) {
    auto [it, fresh] = rows_.try_emplace(name);
    if (fresh) {
      order_.push_back(name);
      it->second.unit = unit;
      it->second.reference = reference;
      it->second.precision = precision;
    }
    return it->second;
  }
  void add(const std::string& name, const std::string& unit, const std::string& reference, int precision,
           double value, double ref) {
    Row& r = row(name, unit, reference, precision);
    r.values.push_back(value);
    r.refs.push_back(ref);
  }
  void print(std::FILE* out) const;
  // Every scenario produced a finite, positive figure in every round.
  // The first row without a usable figure in every round, or nothing when all have one.
  std::optional<std::string> missing(int rounds) const;

 private:
  std::map<std::string, Row> rows_;
  std::vector<std::string> order_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string fixed(double v, int precision) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", precision, v);
  return buf;
}

// Pads to `width` columns, counting a multi-byte UTF-8 character (µ, –) as one.
std::string pad(const std::string& text, std::size_t width) {
  std::size_t columns = 0;
  for (unsigned char c : text) columns += (c & 0xc0) != 0x80;
  return text + std::string(width > columns ? width - columns : 0, ' ');
}

void Table::print(std::FILE* out) const {
  const std::size_t widths[] = {44, 14, 21, 38, 22};
  auto line = [&](const std::vector<std::string>& cells) {
    std::string text = "|";
    for (std::size_t i = 0; i < cells.size(); ++i) text += " " + pad(cells[i], widths[i]) + " |";
    std::fprintf(out, "%s\n", text.c_str());
  };
  line({"scenario", "median", "min–max", "reference (median)", "ratio median (min–max)"});
  std::string rule = "|";
  for (std::size_t w : widths) rule += std::string(w + 2, '-') + "|";
  std::fprintf(out, "%s\n", rule.c_str());
  for (const std::string& name : order_) {
    const Row& r = rows_.at(name);
    std::vector<double> ratios;
    for (std::size_t i = 0; i < r.values.size(); ++i) ratios.push_back(r.values[i] / r.refs[i]);
    auto [vmin, vmax] = std::minmax_element(r.values.begin(), r.values.end());
    auto [qmin, qmax] = std::minmax_element(ratios.begin(), ratios.end());
    line({name, fixed(median(r.values), r.precision) + " " + r.unit,
          fixed(*vmin, r.precision) + "–" + fixed(*vmax, r.precision),
          r.reference + ": " + fixed(median(r.refs), r.precision),
          fixed(median(ratios), 2) + " (" + fixed(*qmin, 2) + "–" + fixed(*qmax, 2) + ")"});
  }
}

std::optional<std::string> Table::missing(int rounds) const {
  if (order_.empty()) return "(no rows)";
  for (const std::string& name : order_) {
    const Row& r = rows_.at(name);
    if (static_cast<int>(r.values.size()) != rounds) return name;
    for (std::size_t i = 0; i < r.values.size(); ++i) {
      // A value may be zero (no memory grew for 50 silent connections); a reference divides.
      if (!std::isfinite(r.values[i]) || !(r.values[i] >= 0) || !std::isfinite(r.refs[i]) || !(r.refs[i] > 0)) {
        return name;
      }
    }
  }
  return std::nullopt;
}

// Text in lines of words, compressible about as well as ordinary terminal output. Returns its
// size on a terminal, which writes each line feed as CR LF.
std::uint64_t writeTextFile(const fs::path& path, std::uint64_t size) {
  static const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                                "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa",
                                "0x7f3a", "1024", "ERROR", "warning:", "src/main.cpp:42", "-rw-r--r--",
                                "root", "Dec", "15", "05:30", "{", "}", "=>", "==", "return", "std::string"};
  std::ofstream out(path, std::ios::binary);
  std::string chunk;
  std::uint64_t state = 0x9e3779b97f4a7c15ull, line = 0;
  while (chunk.size() < (4u << 20)) {
    chunk += std::to_string(++line);
    int n = 4 + static_cast<int>(state % 12);
    for (int i = 0; i < n; ++i) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      chunk += ' ';
      chunk += words[state % 32];
    }
    chunk += '\n';
  }
  std::uint64_t terminalBytes = size;
  for (std::uint64_t left = size; left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    terminalBytes += static_cast<std::uint64_t>(std::count(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n), '\n'));
    left -= n;
  }
  if (!out) fail("writing " + path.string());
  return terminalBytes;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

constexpr double kGiB = 1024.0 * 1024 * 1024;
constexpr double kMiB = 1024.0 * 1024;

class Bench {
 public:
  Bench(Config cfg, fs::path dir) : cfg_(std::move(cfg)), dir_(std::move(dir)) {
    big_ = dir_ / "output.txt";
    small_ = dir_ / "output-small.txt";
    browserFile_ = dir_ / "output-browser.txt";
    rawCat_ = dir_ / "raw-cat.sh";
    log_ = (dir_ / "server.log").string();
    bigTerminalBytes_ = writeTextFile(big_, cfg_.streamBytes);
    writeTextFile(small_, cfg_.manyBytes);
    browserTerminalBytes_ = writeTextFile(browserFile_, cfg_.browserBytes);
    std::ofstream(rawCat_) << "stty raw -echo; printf R; exec cat\n";
    floodScript_ = dir_ / "flood.sh";
    std::ofstream(floodScript_) << "trap 'printf Z' INT; yes; exec sleep 60\n";
  }

  void round(int r) {
    round_ = r;
    const std::pair<const char*, void (Bench::*)()> scenarios[] = {
        {"output", &Bench::output},  {"keystrokes", &Bench::keystrokes}, {"streams", &Bench::manyStreams},
        {"setup", &Bench::setUp},    {"detached", &Bench::detached}, {"silent", &Bench::silent},
        {"interrupt", &Bench::interrupt}, {"hints", &Bench::hints}};
    for (auto [name, run] : scenarios) {
      if (!cfg_.only.empty() && cfg_.only != name) continue;
      std::fprintf(stderr, "round %d/%d: %s\n", r + 1, cfg_.rounds, name);
      (this->*run)();
    }
  }

  const Table& table() const { return table_; }

 private:
  // One session streaming the big file through `binary`, checked against the terminal's count.
  struct ServerStream {
    double rate = 0;       // MiB/s
    double cpuPerGiB = 0;  // the server's
    double clientCpuPerGiB = 0;
    double bytesPerMessage = 0;
  };
  ServerStream streamThrough(const std::string& binary, bool deflate, std::uint64_t expected,
                             Protocol protocol = Protocol::plain, bool hints = false) {
    Server s(binary, "cat " + big_.string(), log_);
    double cpu0 = processCpuSeconds(s.pid());
    double clientCpu0 = threadCpuSeconds();
    StreamFigures f = streamOutput(s.port(), 1, deflate, protocol, hints);
    double clientCpu = threadCpuSeconds() - clientCpu0;
    double cpu = processCpuSeconds(s.pid()) - cpu0;
    if (f.terminalBytes != expected) {
      fail("session delivered " + std::to_string(f.terminalBytes) + " bytes, the terminal " + std::to_string(expected));
    }
    const double gib = static_cast<double>(f.terminalBytes) / kGiB;
    return {static_cast<double>(f.terminalBytes) / f.seconds / kMiB, cpu / gib, clientCpu / gib,
            static_cast<double>(f.terminalBytes) / static_cast<double>(f.messages)};
  }

  void output() {
    ReadFigures bare = readCommand({"cat", big_.string()});
    double bareCpuPerGiB = bare.cpuSeconds / (static_cast<double>(bare.bytes) / kGiB);
    double bareRate = static_cast<double>(bare.bytes) / bare.seconds / kMiB;
    ServerStream plain = streamThrough(cfg_.server, false, bare.bytes);
    table_.add("output throughput, 1 session", "MiB/s", "bare 1 KiB PTY reader", 0, plain.rate, bareRate);
    table_.add("server CPU per GiB of output", "s", "bare reader's CPU", 2, plain.cpuPerGiB, bareCpuPerGiB);
    // The load client must cost far less than the server, or it would be what is measured.
    table_.add("load client CPU per GiB of output", "s", "server's CPU", 2, plain.clientCpuPerGiB, plain.cpuPerGiB);

    ServerStream deflated = streamThrough(cfg_.server, true, bare.bytes);
    table_.add("output throughput, permessage-deflate", "MiB/s", "uncompressed, same round", 0, deflated.rate,
               plain.rate);
    // What compressing each 1 KiB read alone costs, without any server around it: with zlib's
    // level 1, where the server started from, and with the server's own compressor.
    ReadFigures floor = readCommand({"cat", big_.string()}, EachRead::ZlibLevel1);
    table_.add("permessage-deflate vs compression alone", "MiB/s", "bare reader deflating each read", 0,
               deflated.rate, static_cast<double>(floor.bytes) / floor.seconds / kMiB);
    ReadFigures ownFloor = readCommand({"cat", big_.string()}, EachRead::ServerCompressor);
    table_.add("permessage-deflate vs its compressor alone", "MiB/s", "bare reader, server's compressor", 0,
               deflated.rate, static_cast<double>(ownFloor.bytes) / ownFloor.seconds / kMiB);
    table_.add("server CPU per GiB, permessage-deflate", "s", "bare reader's CPU", 2, deflated.cpuPerGiB,
               bareCpuPerGiB);
    table_.add("server CPU per GiB vs compression alone", "s", "bare deflating reader's CPU", 2, deflated.cpuPerGiB,
               floor.cpuSeconds / (static_cast<double>(floor.bytes) / kGiB));
    table_.add("server CPU per GiB vs its compressor alone", "s", "that bare reader's CPU", 2, deflated.cpuPerGiB,
               ownFloor.cpuSeconds / (static_cast<double>(ownFloor.bytes) / kGiB));
    if (!cfg_.compare.empty()) {
      ServerStream other = streamThrough(cfg_.compare, true, bare.bytes);
      table_.add("permessage-deflate vs the --compare build", "MiB/s", "--compare build", 0, deflated.rate,
                 other.rate);
      table_.add("server CPU per GiB, deflate, vs --compare", "s", "--compare build's CPU", 2, deflated.cpuPerGiB,
                 other.cpuPerGiB);
    }
    outputV2(bare.bytes, plain, deflated);
    browser(deflated.rate);
  }

  // The same stream under wsconsole.v2 (large messages, acknowledged), uncompressed and
  // compressed, against the plain session of the same round.
  void outputV2(std::uint64_t expected, const ServerStream& plain, const ServerStream& deflated) {
    ServerStream v2 = streamThrough(cfg_.server, false, expected, Protocol::v2);
    ServerStream v2d = streamThrough(cfg_.server, true, expected, Protocol::v2);
    table_.add("output throughput, wsconsole.v2", "MiB/s", "plain session, same round", 0, v2.rate, plain.rate);
    table_.add("server CPU per GiB, wsconsole.v2", "s", "plain session's CPU", 2, v2.cpuPerGiB, plain.cpuPerGiB);
    table_.add("output throughput, v2, permessage-deflate", "MiB/s", "plain deflate, same round", 0, v2d.rate,
               deflated.rate);
    table_.add("server CPU per GiB, v2, permessage-deflate", "s", "plain deflate's CPU", 2, v2d.cpuPerGiB,
               deflated.cpuPerGiB);
    table_.add("terminal bytes per message, wsconsole.v2", "B", "plain session", 0, v2.bytesPerMessage,
               plain.bytesPerMessage);
    table_.add("load client CPU per GiB, wsconsole.v2", "s", "server's CPU", 2, v2.clientCpuPerGiB, v2.cpuPerGiB);
    if (cfg_.compare.empty()) return;
    ServerStream other = streamThrough(cfg_.compare, false, expected, Protocol::v2);
    ServerStream otherD = streamThrough(cfg_.compare, true, expected, Protocol::v2);
    table_.add("wsconsole.v2 vs the --compare build", "MiB/s", "--compare build", 0, v2.rate, other.rate);
    table_.add("server CPU per GiB, v2, vs --compare", "s", "--compare build's CPU", 2, v2.cpuPerGiB,
               other.cpuPerGiB);
    table_.add("v2, deflate, vs the --compare build", "MiB/s", "--compare build", 0, v2d.rate, otherD.rate);
    table_.add("server CPU per GiB, v2, deflate, vs --compare", "s", "--compare build's CPU", 2, v2d.cpuPerGiB,
               otherD.cpuPerGiB);
    table_.add("bytes per message, v2, vs --compare", "B", "--compare build", 0, v2.bytesPerMessage,
               other.bytesPerMessage);
  }

  // Chromium receiving a smaller file through the compression it always negotiates, against
  // the load client's compressed rate of the same round; then under wsconsole.v2 against the
  // plain protocol, read by the same page (and the --compare build's v2, when given). The
  // plain and v2 sessions take turns in going first from round to round.
  void browser(double loadClientRate) {
    // Each started once Chromium is up (a fresh server waits only 15 s idle), and all stopped
    // only after the page is done: stopping a server collects every child of the bench, node
    // and Chromium too.
    std::list<Server> servers;
    auto through = [&](const std::string& binary) {
      return [&, binary] { return servers.emplace_back(binary, "cat " + browserFile_.string(), log_).port(); };
    };
    const bool plainFirst = round_ % 2 == 0;
    std::vector<BrowserRun> runs = {{plainFirst ? Protocol::plain : Protocol::v2, through(cfg_.server)},
                                    {plainFirst ? Protocol::v2 : Protocol::plain, through(cfg_.server)}};
    if (!cfg_.compare.empty()) runs.push_back({Protocol::v2, through(cfg_.compare)});
    auto f = browserStreams(runs);
    if (!f) return;
    for (const BrowserFigures& run : *f) {
      if (run.bytes != browserTerminalBytes_) {
        fail("the browser counted " + std::to_string(run.bytes) + " bytes, the terminal sent " +
             std::to_string(browserTerminalBytes_));
      }
    }
    const auto rate = [&](std::size_t i) { return static_cast<double>((*f)[i].bytes) / (*f)[i].seconds / kMiB; };
    const double plain = rate(plainFirst ? 0 : 1), v2 = rate(plainFirst ? 1 : 0);
    table_.add("Chromium receiving, permessage-deflate", "MiB/s", "load client, same round", 0, plain, loadClientRate);
    table_.add("Chromium receiving, wsconsole.v2", "MiB/s", "Chromium, plain, same round", 0, v2, plain);
    if (!cfg_.compare.empty()) {
      table_.add("Chromium, v2, vs the --compare build", "MiB/s", "--compare build", 0, v2, rate(2));
    }
  }

  // The paths take turns in blocks of this many round trips.
  static constexpr int keystrokeBlock = 50;

  void keystrokes() {
    const std::vector<std::string> argv = {"sh", rawCat_.string()};
    Server s(cfg_.server, "sh " + rawCat_.string(), log_);
    std::optional<Server> other;
    if (!cfg_.compare.empty()) other.emplace(cfg_.compare, "sh " + rawCat_.string(), log_);
    std::vector<std::unique_ptr<EchoPath>> owned;
    owned.push_back(bareEcho(argv));
    owned.push_back(sessionEcho(s.port(), false));
    // What passing the byte on costs at the least: two loopback hops and two more wake-ups.
    owned.push_back(relayEcho(argv));
    owned.push_back(sessionEcho(s.port(), true));
    owned.push_back(sessionEcho(s.port(), false, Protocol::v2));
    owned.push_back(sessionEcho(s.port(), true, Protocol::v2));
    if (other) owned.push_back(sessionEcho(other->port(), false));
    std::vector<EchoPath*> paths;
    for (auto& p : owned) paths.push_back(p.get());
    const auto trips = interleavedRoundTrips(paths, cfg_.roundTrips, keystrokeBlock);
    const auto p50 = [&](std::size_t i) { return percentile(trips[i], 0.5) * 1e6; };
    table_.add("keystroke round trip p50", "µs", "bare PTY round trip p50", 1, p50(1), p50(0));
    table_.add("keystroke round trip p99", "µs", "bare PTY round trip p99", 1, percentile(trips[1], 0.99) * 1e6,
               percentile(trips[0], 0.99) * 1e6);
    table_.add("keystroke p50 vs the cheapest relay", "µs", "relay process p50", 1, p50(1), p50(2));
    table_.add("relay p50 vs bare PTY (the floor)", "µs", "bare PTY round trip p50", 1, p50(2), p50(0));
    table_.add("keystroke p99 vs the relay's p99", "µs", "relay process p99", 1, percentile(trips[1], 0.99) * 1e6,
               percentile(trips[2], 0.99) * 1e6);
    table_.add("keystroke p50, deflate, vs the relay", "µs", "relay process p50", 1, p50(3), p50(2));
    table_.add("keystroke p50, wsconsole.v2", "µs", "plain session p50", 1, p50(4), p50(1));
    table_.add("keystroke p50, wsconsole.v2, vs bare", "µs", "bare PTY round trip p50", 1, p50(4), p50(0));
    table_.add("keystroke p99, wsconsole.v2", "µs", "plain session p99", 1, percentile(trips[4], 0.99) * 1e6,
               percentile(trips[1], 0.99) * 1e6);
    table_.add("keystroke p50, v2, deflate", "µs", "plain deflate session p50", 1, p50(5), p50(3));
    if (other) table_.add("keystroke p50 vs the --compare build", "µs", "--compare build p50", 1, p50(1), p50(6));
  }

  // Streams per kind and round in the hints scenario; the median of each is taken.
  static constexpr int hintStreams = 3;

  // What the echo hints cost a v2 session that asks for them (`het`, as the page does),
  // against one that does not, side by side: the big file's stream (the two kinds taking
  // turns, the one that goes first changing with every stream) and keystroke round trips (the
  // two paths taking turns in blocks).
  void hints() {
    std::vector<double> cpu[2], rate[2];
    const int streams = cfg_.smoke ? 1 : hintStreams;
    for (int i = 0; i < 2 * streams; ++i) {
      const bool hinted = (i + round_) % 2 == 1;
      const ServerStream f = streamThrough(cfg_.server, false, bigTerminalBytes_, Protocol::v2, hinted);
      cpu[hinted].push_back(f.cpuPerGiB);
      rate[hinted].push_back(f.rate);
    }
    const auto median = [](std::vector<double>& v) { return percentile(v, 0.5); };
    table_.add("server CPU per GiB, v2, echo hints asked", "s", "v2 without them", 2, median(cpu[1]), median(cpu[0]));
    table_.add("output throughput, v2, echo hints asked", "MiB/s", "v2 without them", 0, median(rate[1]),
               median(rate[0]));

    Server s(cfg_.server, "sh " + rawCat_.string(), log_);
    std::vector<std::unique_ptr<EchoPath>> owned;
    owned.push_back(sessionEcho(s.port(), false, Protocol::v2));
    owned.push_back(sessionEcho(s.port(), false, Protocol::v2, true));
    std::vector<EchoPath*> paths;
    for (auto& p : owned) paths.push_back(p.get());
    const auto trips = interleavedRoundTrips(paths, cfg_.roundTrips, keystrokeBlock);
    const auto at = [&](std::size_t i, double q) { return percentile(trips[i], q) * 1e6; };
    table_.add("keystroke p50, v2, echo hints asked", "µs", "v2 without them p50", 1, at(1, 0.5), at(0, 0.5));
    table_.add("keystroke p99, v2, echo hints asked", "µs", "v2 without them p99", 1, at(1, 0.99), at(0, 0.99));
  }

  // Sessions per path and round for the Ctrl-C figure; the median of each is taken.
  static constexpr int interruptSessions = 7;

  // The time from a Ctrl-C sent during a flood to the terminal's answer, plain and v2, each
  // path's sessions taking turns.
  void interrupt() {
    Server s(cfg_.server, "sh " + floodScript_.string(), log_);
    std::optional<Server> other;
    if (!cfg_.compare.empty()) other.emplace(cfg_.compare, "sh " + floodScript_.string(), log_);
    std::vector<double> plain, v2, otherPlain, otherV2;
    const int sessions = cfg_.smoke ? 1 : interruptSessions;
    for (int i = 0; i < sessions; ++i) {
      plain.push_back(interruptFlood(s.port(), Protocol::plain));
      v2.push_back(interruptFlood(s.port(), Protocol::v2));
      if (other) {
        otherPlain.push_back(interruptFlood(other->port(), Protocol::plain));
        otherV2.push_back(interruptFlood(other->port(), Protocol::v2));
      }
    }
    const auto ms = [](std::vector<double>& v) { return percentile(v, 0.5) * 1e3; };
    table_.add("Ctrl-C during a flood, wsconsole.v2", "ms", "plain session", 1, ms(v2), ms(plain));
    if (other) {
      table_.add("Ctrl-C during a flood vs the --compare build", "ms", "--compare build", 1, ms(plain), ms(otherPlain));
      table_.add("Ctrl-C during a flood, v2, vs the --compare build", "ms", "--compare build, v2", 1, ms(v2),
                 ms(otherV2));
    }
  }

  void manyStreams() {
    // Bare: as many readers at once, each on its own thread.
    std::vector<ReadFigures> bare(static_cast<std::size_t>(cfg_.streams));
    std::vector<std::exception_ptr> errors(bare.size());
    double t0 = now();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < bare.size(); ++i) {
      threads.emplace_back([&, i] {
        try {
          bare[i] = readCommand({"cat", small_.string()});
        } catch (...) {
          errors[i] = std::current_exception();
        }
      });
    }
    for (auto& t : threads) t.join();
    double bareSeconds = now() - t0;
    for (auto& e : errors) {
      if (e) std::rethrow_exception(e);
    }
    std::uint64_t bareBytes = 0;
    for (auto& b : bare) bareBytes += b.bytes;

    Server s(cfg_.server, "cat " + small_.string(), log_);
    StreamFigures f = streamOutput(s.port(), cfg_.streams, false);
    if (f.terminalBytes != bareBytes) fail("streams delivered " + std::to_string(f.terminalBytes) + " bytes of " + std::to_string(bareBytes));
    table_.add("total throughput, " + std::to_string(cfg_.streams) + " sessions at once", "MiB/s",
               std::to_string(cfg_.streams) + " bare readers at once", 0,
               static_cast<double>(f.terminalBytes) / f.seconds / kMiB, static_cast<double>(bareBytes) / bareSeconds / kMiB);
  }

  // One warm session opened and closed, so that what the first session sets up once for the
  // whole process is not counted per session.
  void warmUp(std::uint16_t port, Protocol protocol = Protocol::plain) {
    auto one = serverSessions(port, protocol);
    pileUp(*one, {1}, 1, [](std::size_t) {});
    one->endAll();
    sleepFor(0.2);
  }

  // Sessions of one protocol piled up on a fresh server: the set-up rate and the server's
  // resident memory per session at each level.
  struct Pile {
    std::vector<double> rates, perSession;
  };
  Pile pileOn(Protocol protocol) {
    Server s(cfg_.server, "cat", log_);
    warmUp(s.port(), protocol);
    long base = residentKiB(s.pid());
    Pile pile;
    auto sessions = serverSessions(s.port(), protocol);
    pile.rates = pileUp(*sessions, cfg_.levels, cfg_.inFlight, [&](std::size_t n) {
      pile.perSession.push_back(
          std::max(static_cast<double>(residentKiB(s.pid()) - base) / static_cast<double>(n), 0.001));
    });
    sessions->endAll();
    s.stop();
    return pile;
  }

  void setUp() {
    std::vector<double> bareRates;
    {
      auto bare = bareSessions();
      bareRates = pileUp(*bare, cfg_.levels, cfg_.inFlight, [](std::size_t) {});
    }
    const Pile plain = pileOn(Protocol::plain);
    // Idle v2 sessions, each with its probe's echo acknowledged.
    const Pile v2 = pileOn(Protocol::v2);
    const std::vector<double>& rates = plain.rates;
    for (std::size_t i = 0; i < cfg_.levels.size(); ++i) {
      std::string n = std::to_string(cfg_.levels[i]);
      table_.add("set-up rate at " + n + " sessions", "/s", "bare spawn loop at " + n, 0, rates[i], bareRates[i]);
    }
    for (std::size_t i = 1; i < cfg_.levels.size(); ++i) {
      table_.add("set-up rate at " + std::to_string(cfg_.levels[i]) + " vs at " + std::to_string(cfg_.levels[0]),
                 "/s", "server at " + std::to_string(cfg_.levels[0]), 0, rates[i], rates[0]);
    }
    const std::string top = std::to_string(cfg_.levels.back());
    table_.add("set-up rate at " + top + ", wsconsole.v2", "/s", "plain sessions at " + top, 0, v2.rates.back(),
               rates.back());
    for (std::size_t i = 0; i < cfg_.levels.size(); ++i) {
      table_.add("server RSS per session at " + std::to_string(cfg_.levels[i]), "KiB", "budget", 1,
                 plain.perSession[i], 12.0);
    }
    for (std::size_t i = 0; i < cfg_.levels.size(); ++i) {
      const std::string n = std::to_string(cfg_.levels[i]);
      table_.add("RSS per idle session at " + n + ", v2", "KiB", "plain session at " + n, 1, v2.perSession[i],
                 plain.perSession[i]);
    }
  }

  // Under wsconsole.v2 a session whose connection drops waits for a resume, and the server
  // keeps at most 64 of them: the server's RSS per detached session, with all its output
  // acknowledged (as the page leaves a quiet session), and with the default window full (256
  // KiB kept unacknowledged), each against the same sessions while they were attached. RSS
  // keeps what the allocator once took, so the second pair shows what the full windows took
  // while attached (output held and the buffers it passed through), and that detaching them
  // took no more.
  void detached() {
    constexpr std::size_t n = 64;
    // Drops are seen once each session has let go of its socket; large buffers are given back
    // after a second without output.
    auto settle = [](pid_t pid, std::size_t attachedFds) {
      const double deadline = now() + 30;
      while (openDescriptors(pid) > attachedFds - n) {
        if (now() > deadline) fail("the server did not see " + std::to_string(n) + " connections drop within 30 s");
        sleepFor(0.05);
      }
      sleepFor(1.5);
    };
    auto perSession = [](pid_t pid, long base) {
      return std::max(static_cast<double>(residentKiB(pid) - base) / n, 0.001);
    };
    double idleAttached = 0, idle = 0;
    {
      Server s(cfg_.server, "cat", log_);
      warmUp(s.port(), Protocol::v2);
      const long base = residentKiB(s.pid());
      std::size_t fds = 0;
      auto sessions = serverSessions(s.port(), Protocol::v2);
      pileUp(*sessions, {n}, n, [&](std::size_t) {
        idleAttached = perSession(s.pid(), base);
        fds = openDescriptors(s.pid());
      });
      sessions->endAll();
      settle(s.pid(), fds);
      idle = perSession(s.pid(), base);
    }
    double fullAttached = 0, full = 0;
    {
      Server s(cfg_.server, "cat " + small_.string(), log_);
      const long base = residentKiB(s.pid());
      std::vector<int> conns = fillWindows(s.port(), n);
      sleepFor(1.5);
      fullAttached = perSession(s.pid(), base);
      const std::size_t fds = openDescriptors(s.pid());
      for (int fd : conns) ::close(fd);
      settle(s.pid(), fds);
      full = perSession(s.pid(), base);
    }
    table_.add("RSS per detached session, v2, all acknowledged", "KiB", "the same sessions attached", 1, idle,
               idleAttached);
    table_.add("RSS per detached session, v2, window full", "KiB", "the same sessions attached", 1, full,
               fullAttached);
  }

  void silent() {
    Server s(cfg_.server, "cat", log_);
    warmUp(s.port());
    long base = residentKiB(s.pid());
    auto closeAll = openSilentConnections(s.port(), cfg_.silent, s.pid());
    sleepFor(0.2);
    double per = static_cast<double>(residentKiB(s.pid()) - base) / static_cast<double>(cfg_.silent);
    closeAll();
    table_.add("server RSS per silent connection at " + std::to_string(cfg_.silent), "KiB", "budget", 2,
               std::max(per, 0.001), 1.0);
  }

  Config cfg_;
  fs::path dir_, big_, small_, browserFile_, rawCat_, floodScript_;
  std::uint64_t browserTerminalBytes_ = 0;
  std::uint64_t bigTerminalBytes_ = 0;  // the big file's size on a terminal
  int round_ = 0;
  std::string log_;
  Table table_;
};

Config parse(int argc, char** argv) {
  Config cfg;
  if (const char* env = std::getenv("WSCONSOLE")) cfg.server = env;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "--smoke") {
      cfg.smoke = true;
      cfg.rounds = 1;
      cfg.streamBytes = 2u << 20;
      cfg.manyBytes = 256u << 10;
      cfg.browserBytes = 1u << 20;
      cfg.roundTrips = 50;
      cfg.levels = {10, 30};
      cfg.inFlight = 10;
      cfg.silent = 50;
    } else if (a == "--rounds") {
      cfg.rounds = std::max(1, std::stoi(next()));
    } else if (a == "--size-mib") {
      cfg.streamBytes = std::stoull(next()) << 20;
      cfg.manyBytes = cfg.streamBytes / 8;
      cfg.browserBytes = cfg.streamBytes / 4;
    } else if (a == "--only") {
      cfg.only = next();
    } else if (a == "--server") {
      cfg.server = next();
    } else if (a == "--compare") {
      cfg.compare = fs::absolute(next()).string();
    } else {
      fail("unknown argument " + a + " (use --smoke, --rounds N, --size-mib N, --only SCENARIO, --server PATH, --compare PATH)");
    }
  }
  if (cfg.server.empty()) fail("no server binary: give --server PATH or set WSCONSOLE");
  cfg.server = fs::absolute(cfg.server).string();
  return cfg;
}

// Each level needs a terminal per session; a system that hands out fewer gets fewer.
void fitToTerminals(Config& cfg) {
  long free = freePseudoTerminals();
  if (free < 0) return;
  std::size_t room = free > 64 ? static_cast<std::size_t>(free - 64) : 0;
  for (std::size_t& level : cfg.levels) {
    if (level > room) {
      std::fprintf(stderr, "only %zu pseudo-terminals free (kernel.pty.max): %zu sessions become %zu\n", room, level, room);
      level = room;
    }
  }
  cfg.levels.erase(std::unique(cfg.levels.begin(), cfg.levels.end()), cfg.levels.end());
  if (cfg.levels.empty() || cfg.levels.front() == 0) fail("no pseudo-terminals free");
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  try {
    Config cfg = parse(argc, argv);
    raiseFileLimit();
    fitToTerminals(cfg);
    // A peer that has gone (the browser run's script, a server) is a failure to report, not
    // a signal that ends the bench unexplained.
    ::signal(SIGPIPE, SIG_IGN);
    // Commands left by a server that has ended come to us, so that we can collect them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    char tmpl[] = "/tmp/wsc-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) fail("mkdtemp", true);
    dir = tmpl;
    Bench bench(cfg, dir);
    for (int r = 0; r < cfg.rounds; ++r) bench.round(r);
    fs::remove_all(dir);
    dir.clear();

    std::time_t t = std::time(nullptr);
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", std::localtime(&t));
    // The CPUs this run may use (taskset, a cpuset), not all the machine has.
    cpu_set_t cpus;
    const int cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0
                          ? CPU_COUNT(&cpus)
                          : static_cast<int>(std::thread::hardware_concurrency());
    std::printf("wsconsole bench, %s, %d round(s), %d cores\n\n", date, cfg.rounds, cores);
    bench.table().print(stdout);
    if (auto row = bench.table().missing(cfg.rounds)) {
      std::fprintf(stderr, "bench: a scenario produced no figure: %s\n", row->c_str());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    reapOrphans(5.0);
    if (!dir.empty()) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
    return 1;
  }
}
