// The start-up sequence: builds the runtime, brings every service up in order, serves until the end.
#pragma once

namespace app {

// Runs the whole process; returns (or exits with) the process exit status.
int main_entry();

}  // namespace app
