#include "app/startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/fatal.hpp"
#include "app/serve.hpp"
#include "app/state.hpp"
#include "app/steps.hpp"
#include "app/tls_provider.hpp"
#include "acme/renewal.hpp"
#include "assets/assets.hpp"
#include "auth/auth.hpp"
#include "cert/cert.hpp"
#include "challenge/challenge.hpp"
#include "forwarded/forwarded.hpp"
#include "geo/geo.hpp"
#include "backup/backup.hpp"
#include "config/config.hpp"
#include "db/migrate.hpp"
#include "geo_update/geo_update.hpp"
#include "iplist_feeds/iplist_feeds.hpp"
#include "logging/diag.hpp"
#include "logging/logger.hpp"
#include "modules/geoip.hpp"
#include "modules/mod.hpp"
#include "modules/traffic.hpp"
#include "proxy/forward.hpp"
#include "modules/waf.hpp"
#include "proxy/listeners.hpp"
#include "proxy/state.hpp"
#include "routes/router.hpp"
#include "routes/settings.hpp"
#include "routes/updates.hpp"
#include "rules_update/tasks.hpp"
#include "settings/settings.hpp"
#include "slow_clients/guard.hpp"
#include "smart_protect/smart_protect.hpp"
#include "tls/asio_context.hpp"
#include "tls/certs.hpp"
#include "tls/config.hpp"

namespace app {
namespace asio = boost::asio;

namespace {

// The management listeners' share of the per-address connection guard, kept apart from the proxy's
// so a flood on a site's port cannot lock administrators out.
http::ConnectionGuard management_guard() {
  return [](const asio::ip::tcp::endpoint& peer) -> std::shared_ptr<void> {
    auto slot = slow_clients::Slot::take(slow_clients::management_table(), peer.address());
    if (!slot) return nullptr;
    return std::make_shared<slow_clients::Slot>(std::move(*slot));
  };
}

// The start-up body, run as the main task; each step finishes before the next begins.
// Returns the exit status (0, 1 or 75); start-up failures end the process with 101 themselves.
asio::awaitable<int> startup_body() {
  auto ex = co_await asio::this_coro::executor;
  // 1. Diagnostic log.
  diag::init();
  // 2. TLS provider.
  if (auto st = install_tls_provider(); !st) startup_failure(st.error());
  // 3. Configuration.
  const config::Config cfg = config::load("config.toml");
  // Both management listeners bind every IPv4 address: one port cannot carry both.
  if (cfg.proxy.gui_port == cfg.proxy.gui_tls_port)
    startup_failure(fmt::format("config.toml: gui_port and gui_tls_port are both {}; the HTTP redirect and the "
                                "HTTPS management interface each need a port of their own",
                                cfg.proxy.gui_port));
  // 4. Staged restore, before anything opens the database.
  co_await backup::apply_staged_restore();
  // 5. Database.
  db::PoolPtr pool = co_await db::init(config::database_url());
  // 6. Restore outcome.
  co_await backup::finish_restore(pool);
  // 7. Country database.
  geo::init(cfg.proxy.geoip_db.value_or(""));
  // 8. Cookie secret.
  const std::string secret = co_await auth::ensure_secret(pool);
  // 9. Seeded-password warning.
  co_await warn_if_default_password(pool);
  // 10. Trusted proxies.
  co_await forwarded::reload(pool);
  // 11. Published IP lists.
  co_await blocking::run([] { return iplist_feeds::reload(); });
  // 12. Body-inspection limit.
  proxy::INSPECTION_LIMIT = proxy::inspection_limit_from(co_await settings::get(pool, "request_body_inspect_kb"));
  // 13. Smart Protect numbers.
  co_await smart_protect::load(pool);
  // 14. Inspection pipeline: the country module always runs before the WAF module.
  auto pipeline = std::make_shared<modules::Pipeline>();
  pipeline->add(std::make_unique<modules::geoip::GeoIpModule>(pool));
  pipeline->add(std::make_unique<modules::waf::WafModule>(pool));
  std::shared_ptr<const modules::Pipeline> shared_pipeline = pipeline;
  // 15. Upstream HTTP clients: built by the forwarding code once it is in.
  // 16. Bind-request queue.
  auto bind_requests = std::make_shared<proxy::BindQueue>(ex, 32);
  // 17. SNI certificate map.
  if (auto r = co_await tls::reload(pool); !r)
    diag::error("morvane::tls", fmt::format("Could not load site certificates: {}", r.error->display()));
  // 18. Logger and syslog collector.
  logging::Logger logger = logging::init(cfg.logging, ex);
  logger.set_collector(co_await routes::settings::syslog_target(pool));
  // 19. Proxy state.
  auto challenges = challenge::ChallengeStore::make();
  auto traffic = modules::traffic::TrafficWriter::start(ex, pool, logger);
  proxy::ProxyState proxy_state;
  proxy_state.key = secret;
  proxy_state.db = pool;
  proxy_state.pipeline = shared_pipeline;
  proxy_state.challenges = challenges;
  proxy_state.client = proxy::make_upstream_client(true);
  proxy_state.insecure_client = proxy::make_upstream_client(false);
  proxy_state.traffic = traffic.sender;
  proxy_state.dropped = traffic.dropped;
  proxy_state.tls = false;
  // 20. Background tasks, in this order.
  asio::co_spawn(ex, proxy::start(proxy_state, bind_requests), asio::detached);
  modules::traffic::spawn_retention_task(ex, pool);
  acme::spawn_renewal_task(pool);
  rules_update::seed_cache_from_bundle();
  co_await routes::updates::refresh_waiting(pool);
  rules_update::spawn_check_task(pool);
  co_await iplist_feeds::spawn_task(pool);
  geo_update::spawn_task(pool);
  backup::spawn_schedule(pool);
  // 21. Templates and cookie key.
  auto templates = assets::template_engine();
  if (!templates) startup_failure("Template loading failed: " + templates.error());
  const http::CookieKey cookie_key = auth::make_key(secret);
  // 22. AppState.
  AppState state;
  state.db = pool;
  state.templates = *templates;
  state.config = std::make_shared<const config::Config>(cfg);
  state.bind_requests = bind_requests;
  state.logger = logger;
  state.cookie_key = cookie_key;
  // 23. The management router, then the management certificate and its TLS configuration.
  auto router = routes::build(state);
  auto choice = co_await cert::resolve_management(pool);
  if (!choice) startup_failure("management certificate: " + choice.error());
  const tls::TlsProfile profile =
      tls::TlsProfile::from_setting((co_await settings::get(pool, "tls_profile")).value_or(""));
  const tls::SuiteSelection suites = co_await routes::settings::get_tls_ciphers(pool);
  auto tls_config = tls::single_cert_config(profile, suites, choice->cert_pem, choice->key_pem);
  if (!tls_config) startup_failure("management TLS configuration: " + tls_config.error());

  ServeInputs in;
  in.pool = pool;
  in.gui_port = cfg.proxy.gui_port;
  in.gui_tls_port = cfg.proxy.gui_tls_port;
  in.router = router;
  in.tls = tls::asio_context(*tls_config);
  in.cert_name = choice->name;
  in.guard = management_guard();
  co_return co_await serve_management(std::move(in));
}

}  // namespace

int main_entry() {
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::optional<asio::io_context> io;
  try {
    io.emplace(static_cast<int>(threads));
  } catch (const std::exception& e) {
    startup_failure(fmt::format("Failed building the Runtime: {}", e.what()));
  }
  int status = 0;
  asio::co_spawn(*io, startup_body(), [&](std::exception_ptr ep, int s) {
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        startup_failure(e.what());
      }
    }
    // Statuses 1 and 75 end the process at once, whatever other tasks are doing.
    if (s != 0) exit_now(s);
    status = s;
    io->stop();
  });
  std::vector<std::thread> workers;
  std::mutex m;
  std::condition_variable cv;
  size_t finished = 0;
  try {
    for (unsigned i = 1; i < threads; ++i)
      workers.emplace_back([&] {
        io->run();
        std::lock_guard lock(m);
        ++finished;
        cv.notify_all();
      });
  } catch (const std::exception& e) {
    startup_failure(fmt::format("Failed building the Runtime: {}", e.what()));
  }
  // The main thread runs the main task; the workers serve everything it spawns.
  io->run();
  // Returning stops the runtime; a worker stuck in a task holds the exit up for a bounded time only,
  // and static destructors never run under threads that may still be busy.
  std::unique_lock lock(m);
  cv.wait_for(lock, std::chrono::seconds(5), [&] { return finished == workers.size(); });
  exit_now(status);
}

}  // namespace app
