// Morvane's entry point: it wires the start-up sequence, it does not decide.
#include "app/startup.hpp"

int main() { return app::main_entry(); }
