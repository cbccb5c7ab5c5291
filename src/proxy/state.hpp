// What every proxy listener and request shares: the proxy state, the body-inspection limit and
// the site table (host name -> site settings), rebuilt when the configuration generation moves.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "db/db.hpp"
#include "upstream/upstream.hpp"
#include "util/result.hpp"

namespace modules {
class Pipeline;
}
namespace challenge {
class ChallengeStore;
}
namespace modules::traffic {
class Sender;
}

namespace proxy {

// The upstream HTTP client (verifying or not); built by the forwarding code.
class UpstreamClient;

// The state of every proxy listener. Copied once per request: every field but `key` and `tls` is
// a shared handle.
struct ProxyState {
  db::PoolPtr db;
  std::shared_ptr<const modules::Pipeline> pipeline;
  std::shared_ptr<UpstreamClient> client;
  std::shared_ptr<UpstreamClient> insecure_client;
  std::string key;  // signing key of the clearance cookie and the affinity pin
  std::shared_ptr<challenge::ChallengeStore> challenges;
  std::shared_ptr<modules::traffic::Sender> traffic;
  std::shared_ptr<std::atomic<uint64_t>> dropped;
  bool tls = false;  // true in the copy of a listener that speaks TLS
};

// One enabled site as the request path sees it. Immutable once built.
struct SiteRow {
  int64_t id = 0;
  std::string name;
  std::optional<int64_t> tls_port;
  std::optional<int64_t> waf_policy_id;
  std::vector<upstream::Upstream> upstreams;
  std::string x_frame_value;
  std::optional<std::string> rule_engine;
  bool has_cert = false;
  bool tls_redirect = false;
  bool hsts = false;
  bool x_frame = false;
  bool x_content_type = false;
  bool xss_protection = false;
  bool affinity = false;
  bool smart_protect = false;
  bool backend_tls_insecure = false;
};

// The site table of one configuration generation. Immutable once built.
struct SiteTable {
  // Every server name and alias of every enabled site, as stored; the first site by id keeps a name.
  std::unordered_map<std::string, std::shared_ptr<const SiteRow>> by_name;
  // Names of disabled sites that no enabled site uses.
  std::unordered_set<std::string> disabled;
  int64_t generation = 0;  // the generation current when the load began; 0 for the empty table
};

// Body bytes the inspection sees (process-wide; set at start-up and by the settings page).
extern std::atomic<uint64_t> INSPECTION_LIMIT;

// The limit for a stored `request_body_inspect_kb` text: 1..32768 KiB (trimmed, one leading "+"
// allowed) times 1024, anything else (or nothing) 131072.
uint64_t inspection_limit_from(const std::optional<std::string>& setting);

// Builds a table from the database, tagged with `generation`; a database error fails the load.
// Blocking: runs on a connection already leased (call from the worker pool).
util::Result<SiteTable> load_sites_on(db::Connection& c, int64_t generation);

// As load_sites_on, on the worker pool.
boost::asio::awaitable<util::Result<SiteTable>> load_sites(db::PoolPtr pool, int64_t generation);

// The current site table. The configuration generation is looked at most once a second and at
// most one rebuild runs at a time, in the background: a request never waits on the database once
// a table is held. While no table is held, one request loads and the others wait for its outcome;
// a failed load gives an empty table. Never fails.
boost::asio::awaitable<std::shared_ptr<const SiteTable>> site_table(db::PoolPtr pool);

// Forgets the held table and the last generation check, as at process start. For tests.
void reset_site_table();

}  // namespace proxy
