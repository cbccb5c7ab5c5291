#include "app/startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "app/fatal.hpp"
#include "app/tls_provider.hpp"
#include "config/config.hpp"
#include "logging/diag.hpp"

namespace app {
namespace {

// The start-up body, run as the main task. Each step finishes before the next begins.
boost::asio::awaitable<int> startup_body() {
  // 1. Diagnostic log.
  diag::init();
  // 2. TLS provider.
  if (auto st = install_tls_provider(); !st) startup_failure(st.error());
  // 3. Configuration.
  const config::Config cfg = config::load("config.toml");
  (void)cfg;
  // Not yet built: the start-up steps after the configuration arrive with their subsystems.
  diag::info("morvane", "Morvane " MORVANE_VERSION " has nothing to serve yet");
  co_return 0;
}

}  // namespace

int main_entry() {
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::optional<boost::asio::io_context> io;
  try {
    io.emplace(static_cast<int>(threads));
  } catch (const std::exception& e) {
    startup_failure(fmt::format("Failed building the Runtime: {}", e.what()));
  }
  int status = 0;
  boost::asio::co_spawn(*io, startup_body(), [&](std::exception_ptr ep, int s) {
    status = s;
    io->stop();
    if (ep) std::rethrow_exception(ep);
  });
  std::vector<std::thread> workers;
  try {
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { io->run(); });
  } catch (const std::exception& e) {
    startup_failure(fmt::format("Failed building the Runtime: {}", e.what()));
  }
  // The main thread runs the main task; the workers serve everything it spawns.
  io->run();
  for (auto& w : workers) w.join();
  diag::flush();
  return status;
}

}  // namespace app
