#include "app/startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/fatal.hpp"
#include "app/serve.hpp"
#include "app/state.hpp"
#include "app/steps.hpp"
#include "auth/auth.hpp"
#include "backup/backup.hpp"
#include "logging/diag.hpp"
#include "routes/router.hpp"
#include "routes/settings.hpp"
#include "settings/settings.hpp"

namespace app {
namespace asio = boost::asio;

namespace {

// Steps 3 to 23 of the start-up, then serving until the end. Returns the exit status.
asio::awaitable<int> startup_body() {
  // 3. Configuration: `config::load` of "config.toml" joins here with the configuration module.
  // 4. Staged restore.
  co_await backup::apply_staged_restore();
  // 5. Database: `db::init` joins here with the schema module.
  diag::info("morvane", "Morvane " MORVANE_VERSION " has nothing to serve yet");
  co_return 0;
}

// Waits up to `limit` for the runtime's threads to finish; those still busy are left to the exit.
void bounded_join(std::vector<std::thread>& threads, std::atomic<size_t>& finished, std::mutex& m,
                  std::condition_variable& cv, std::chrono::seconds limit) {
  std::unique_lock lock(m);
  bool all = cv.wait_for(lock, limit, [&] { return finished.load() == threads.size(); });
  lock.unlock();
  if (all) {
    for (auto& t : threads) t.join();
  } else {
    for (auto& t : threads) t.detach();
  }
}

}  // namespace

int main_entry() {
  // 1. Diagnostic log.
  diag::init();
  // 2. TLS provider: the library's default provider for every TLS configuration built later.
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1)
    startup_failure("Failed installing the default TLS provider");

  const unsigned n = std::max(2u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(n));
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::atomic<size_t> finished{0};
  std::mutex m;
  std::condition_variable cv;
  try {
    for (unsigned i = 0; i < n; ++i)
      threads.emplace_back([&] {
        io.run();
        std::lock_guard lock(m);
        ++finished;
        cv.notify_all();
      });
  } catch (const std::system_error& e) {
    startup_failure(fmt::format("Failed building the Runtime: {}", e.what()));
  }

  int status = 1;
  try {
    status = asio::co_spawn(io, startup_body(), asio::use_future).get();
  } catch (const std::exception& e) {
    startup_failure(e.what());
  }
  // Statuses 1 and 75 end at once, whatever other tasks are doing.
  if (status != 0) exit_now(status);
  // Status 0 stops the runtime; a stuck task does not hold the exit up for long.
  work.reset();
  io.stop();
  bounded_join(threads, finished, m, cv, std::chrono::seconds(5));
  exit_now(0);
}

}  // namespace app
