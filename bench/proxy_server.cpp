// Morvane's proxy alone, for the proxy benchmark (bench/proxy/run.sh): one site "bench.local" with
// one upstream and no policy, a database in a temporary folder, the traffic writer running, served
// on 127.0.0.1:PORT by THREADS I/O threads. Runs until killed.
//   bench_proxy_server PORT UPSTREAM_URL THREADS
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "db/migrate.hpp"
#include "logging/diag.hpp"
#include "modules/traffic.hpp"
#include "proxy/forward.hpp"
#include "proxy/listeners.hpp"
#include "support/support.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT UPSTREAM_URL THREADS\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::stoi(argv[1]));
  const std::string upstream = argv[2];
  const int threads = std::max(1, std::stoi(argv[3]));
  diag::init();
  testsupport::TempDir dir;
  auto pool = testsupport::run_sync(db::init("sqlite://" + (dir / "morvane.db").string()));
  {
    auto lease = pool->acquire();
    lease->execute("INSERT INTO sites (id, name, server_name, listen_port) VALUES (1, 'bench', 'bench.local', ?)",
                   static_cast<int64_t>(port));
    lease->execute("INSERT INTO upstreams (site_id, url) VALUES (1, ?)", upstream);
  }
  boost::asio::io_context io(threads);
  proxy::ProxyState state;
  state.db = pool;
  state.key = std::string(64, 'k');
  state.client = proxy::make_upstream_client(true);
  state.insecure_client = proxy::make_upstream_client(false);
  auto writer = modules::traffic::TrafficWriter::start(io.get_executor(), pool, logging::Logger());
  state.dropped = writer.dropped;
  // NO_TRAFFIC=1 measures the proxy without the traffic log (every record is counted as dropped).
  const char* off = std::getenv("NO_TRAFFIC");
  if (!off || !*off) state.traffic = writer.sender;
  auto queue = std::make_shared<proxy::BindQueue>(io.get_executor());
  proxy::ListenOptions options;
  options.address = "127.0.0.1";
  options.always_plain_port = port;
  boost::asio::co_spawn(io, proxy::start(state, queue, options), boost::asio::detached);
  std::vector<std::thread> pool_threads;
  for (int i = 1; i < threads; ++i) pool_threads.emplace_back([&] { io.run(); });
  std::fprintf(stderr, "serving on 127.0.0.1:%u with %d threads\n", port, threads);
  io.run();
  for (auto& t : pool_threads) t.join();
  return 0;
}
