#pragma once
// The limits of the machine, measured without the server: a command on a new pseudo-terminal
// read directly, a byte echoed through a raw terminal, and starting commands on terminals.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "echo_path.hpp"

namespace wsc::bench {

struct PtyChild {
  int controller = -1;  // close-on-exec; blocking unless made otherwise
  pid_t pid = -1;
};

// Starts argv (looked up in PATH) as the leader of a new session whose controlling terminal
// and standard streams are the far side of a new pseudo-terminal.
PtyChild spawnOnPty(const std::vector<std::string>& argv);

struct ReadFigures {
  std::uint64_t bytes = 0;
  double seconds = 0;     // from the start of the command to the failed read at its end
  double cpuSeconds = 0;  // the reader's own CPU time
};

// What a bare reader does with each read besides counting it: compress it on its own as an
// outgoing permessage-deflate message (fresh state, sync flush), with zlib at level 1 (the
// floor the server started from) or with the server's own message compressor.
enum class EachRead { Count, ZlibLevel1, ServerCompressor };

// Runs argv on a new terminal and reads it with 1024-byte reads until the read fails.
ReadFigures readCommand(const std::vector<std::string>& argv, EachRead each = EachRead::Count);

// Round trips of one byte through argv on a new terminal, written and read back directly.
// argv must print "R" once its terminal is raw and then echo what it reads.
std::unique_ptr<EchoPath> bareEcho(const std::vector<std::string>& argv);

}  // namespace wsc::bench
