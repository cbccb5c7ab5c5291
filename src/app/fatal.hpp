// Ending the process when start-up cannot go on.
#pragma once

#include <string_view>

namespace app {

// Writes `message` and a line end to standard error, flushes the diagnostic log and ends the process
// at once with exit status 101 (no static destructors run).
[[noreturn]] void startup_failure(std::string_view message);

}  // namespace app
