#include "app/startup.hpp"

#include <cstdio>

#include "logging/diag.hpp"

namespace app {

int main_entry() {
  diag::init();
  // Not yet built: the later start-up steps arrive with their subsystems.
  diag::info("morvane", "Morvane " MORVANE_VERSION " has nothing to serve yet");
  diag::flush();
  return 0;
}

}  // namespace app
