#pragma once
// What the log and failure texts say for an errno value.
#include <string>

namespace wsc::base {

// The system's short lower-case description of an errno value
// ("input/output error", "bad file descriptor"), or "errno N" when it has none.
std::string errnoText(int err);

}  // namespace wsc::base
