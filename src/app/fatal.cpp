/*
 * Flushes the diagnostic log, writes the message to stderr and ends the process at once with
 * status 101.
 */
#include "app/fatal.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "logging/diag.hpp"

namespace app {

void startup_failure(std::string_view message) {
  diag::flush();
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(101);
}

}  // namespace app
