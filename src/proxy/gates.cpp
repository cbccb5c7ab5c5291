/*
 * Runs the per-site request path: HTTPS redirect, client address and visit, IP lists, Smart
 * Protect, body prefix, the verification post or the clearance cookie, then inspect_and_decide.
 * The list, block, country, record and forward steps go through a GateServices snapshot. Any hook
 * left empty there gets its production default, so tests can replace only some of them. Refusals
 * are recorded and answered here; everything else is handed on with the gathered Gated state.
 */
#include "proxy/gates.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "challenge/challenge.hpp"
#include "forwarded/forwarded.hpp"
#include "geo/geo.hpp"
#include "iplist/cache.hpp"
#include "logging/diag.hpp"
#include "proxy/entry.hpp"
#include "proxy/pages.hpp"
#include "util/blocking.hpp"

namespace proxy {
namespace {

constexpr std::string_view kTarget = "morvane::proxy";
// Block reason recorded for an address on the block list, as opposed to a published list.
constexpr std::string_view kBlockListReason = "Client address is on the block list";

// A policy whose lists cannot be loaded yields no listing, so the request is treated as unlisted.
boost::asio::awaitable<std::optional<iplist::Listed>> real_listed(db::PoolPtr pool, int64_t policy, Address client) {
  auto lists = co_await iplist::policy_lists(std::move(pool), policy);
  if (!lists) co_return std::nullopt;
  co_return lists->check(client);
}

GateServices with_defaults(GateServices s) {
  // Hooks already supplied are kept; only empty ones get the production implementation.
  if (!s.listed) s.listed = real_listed;
  if (!s.blocked) s.blocked = [](int64_t p, const Address& a) { return smart_protect::blocked(p, a); };
  if (!s.country) s.country = [](const Address& a) { return geo::country_of(a); };
  if (!s.record)
    s.record = [](const ProxyState& st, const Visit& v, Outcome o) { v.record(st.traffic, st.dropped, std::move(o)); };
  if (!s.forward) s.forward = forward;
  return s;
}

std::mutex services_mutex;
// Guarded by services_mutex; it is handed out as a shared_ptr to const so callers keep a stable
// snapshot while it is replaced.
std::shared_ptr<const GateServices> services_in_force;

// A refusal by the lists or by Smart Protect: 403, blocked, with the reason and nothing else.
Outcome refused(std::string reason) {
  Outcome o;
  o.status_code = 403;
  o.blocked = true;
  o.block_reason = std::move(reason);
  return o;
}

}  // namespace

// The defaults are built on first use, and again after set_gate_services(nullopt) clears them.
std::shared_ptr<const GateServices> gate_services() {
  std::lock_guard lock(services_mutex);
  if (!services_in_force) services_in_force = std::make_shared<const GateServices>(with_defaults({}));
  return services_in_force;
}

void set_gate_services(std::optional<GateServices> s) {
  std::lock_guard lock(services_mutex);
  services_in_force = s ? std::make_shared<const GateServices>(with_defaults(std::move(*s))) : nullptr;
}

std::string published_list_reason(std::string_view name) {
  return fmt::format("Client address is on the published list \"{}\"", name);
}

// `rest` always points to the same stream, so after an incomplete prefix the remainder follows the
// bytes already read. The prefix can overrun the limit by up to one chunk. Example: limit 8192
// with chunks of 5000 and 5000 gives 10000 bytes, incomplete. `wait` bounds each chunk, not the
// total; with limit 0 one chunk is still read.
boost::asio::awaitable<std::variant<Prefix, PrefixError>> read_prefix(std::shared_ptr<ByteStream> body,
                                                                      uint64_t limit,
                                                                      std::chrono::milliseconds wait) {
  Prefix prefix;
  prefix.complete = false;
  prefix.rest = body;
  for (;;) {
    bool timed_out = false;
    auto chunk = co_await body->next_within(wait, timed_out);
    if (timed_out) co_return PrefixError{PrefixError::Kind::TimedOut, {}};
    if (!chunk.ok()) co_return PrefixError{PrefixError::Kind::Read, chunk.error()};
    if (!*chunk) {
      prefix.complete = true;
      co_return prefix;
    }
    prefix.bytes += **chunk;
    if (prefix.bytes.size() >= limit) co_return prefix;
  }
}

boost::asio::awaitable<std::variant<Prefix, Answer>> read_body_start(std::shared_ptr<ByteStream> body, uint64_t limit,
                                                                     std::chrono::milliseconds wait) {
  auto read = co_await read_prefix(std::move(body), limit, wait);
  if (auto* p = std::get_if<Prefix>(&read)) co_return std::move(*p);
  const auto& e = std::get<PrefixError>(read);
  // A stalled body answers 408; any other read failure answers 400.
  if (e.kind == PrefixError::Kind::TimedOut)
    co_return Answer(error_response(408, "The request body stopped arriving"));
  co_return Answer(error_response(400, "Failed to read request body"));
}

boost::asio::awaitable<Answer> serve_site(const ProxyState& state, const SiteRow& site, Endpoint peer,
                                          std::string host, Request request, Instant start) {
  // 1. HTTPS redirect.
  if (auto redirect = https_redirect(state, site, host, request.head)) co_return std::move(*redirect);
  // Taken once, so a concurrent set_gate_services cannot change the hooks partway through this
  // request.
  const auto services = gate_services();

  // 2. Client address and visit.
  Gated g;
  g.client = forwarded::client_ip(peer.address(), request.head.headers);
  const std::string client_text = g.client.to_string();
  std::string query;
  bool has_query = false;
  g.incoming.headers = request.head.headers;
  split_target(request.head.target, g.incoming.path, query, has_query);
  if (has_query) g.incoming.query = query;
  g.incoming.method = request.head.method;
  g.incoming.peer = peer.address();
  g.incoming.client = g.client;
  g.can_upgrade = true;  // this connection loop hands the raw connection over after a 101
  g.visit.site_name = site.name;
  g.visit.client_ip = client_text;
  g.visit.method = g.incoming.method;
  g.visit.host = host;
  g.visit.path = g.incoming.path;
  g.visit.query = g.incoming.query;
  g.visit.country = services->country(g.client);
  g.visit.started = start;
  g.visit.site_id = site.id;

  // 3. IP lists.
  const bool engine_on = site.rule_engine && *site.rule_engine != "Off";
  if (site.waf_policy_id && engine_on) {
    auto pool = state.db;
    g.listed = co_await services->listed(pool, *site.waf_policy_id, g.client);
  }
  // In DetectionOnly, list and Smart Protect verdicts are kept on `g` but never answered with a
  // refusal.
  g.detection_only = site.rule_engine && *site.rule_engine == "DetectionOnly";
  // An allowed listing skips Smart Protect below, even in DetectionOnly.
  const bool allowed = g.listed && g.listed->kind == iplist::Listed::Kind::Allowed;
  if (g.listed && !g.detection_only) {
    std::optional<std::string> reason;
    if (g.listed->kind == iplist::Listed::Kind::Blocked)
      reason = std::string(kBlockListReason);
    else if (g.listed->kind == iplist::Listed::Kind::Published && g.listed->response == iplist::Response::Block)
      reason = published_list_reason(g.listed->name);
    if (reason) {
      services->record(state, g.visit, refused(std::move(*reason)));
      co_return Answer(blocked_response(403, client_text, false));
    }
  }

  // 4. Smart Protect refusal.
  if (site.smart_protect && engine_on && !allowed && site.waf_policy_id && !forwarded::is_trusted_proxy(g.client)) {
    // Reached only for sites with Smart Protect, an active engine and a policy, for clients that
    // are neither allowed nor trusted proxies.
    g.watch.applies = true;
    g.watch.policy_id = *site.waf_policy_id;
    g.watch.block = services->blocked(g.watch.policy_id, g.client);
    if (g.watch.block && !g.detection_only) {
      services->record(state, g.visit, refused(g.watch.block->refusal()));
      co_return Answer(blocked_response(403, client_text, true));
    }
  }

  // 5 and 6. The body prefix, up to the inspection limit read anew for each request.
  const uint64_t limit = INSPECTION_LIMIT.load(std::memory_order_relaxed);
  auto body = request.body;
  const std::chrono::milliseconds wait(BODY_WAIT_MS.load(std::memory_order_relaxed));
  auto read = co_await read_body_start(std::move(body), limit, wait);
  if (auto* failed = std::get_if<Answer>(&read)) co_return std::move(*failed);
  g.prefix = std::get<Prefix>(std::move(read));

  // 7. The answer post, or the clearance.
  if (request.head.method == "POST" && g.incoming.path == VERIFY_PATH) {
    // The answer is checked from the whole body only; a prefix cut at the limit answers 413.
    if (!g.prefix.complete) co_return Answer(error_response(413, "Verification submission too large"));
    // A wrong answer draws a new picture: on the worker pool, not on the connection's thread.
    auto verify = [state, client_text, bytes = std::move(g.prefix.bytes)] {
      return handle_verify(state, client_text, bytes);
    };
    co_return Answer(co_await blocking::run(std::move(verify)));
  }
  // The clearance is tied to the client address text, so a cookie presented from another address
  // is checked against that address.
  if (auto cookie = cookie_value(request.head.headers, "morvane_clearance"))
    g.cleared = challenge::check_clearance(state.key, client_text, *cookie);

  // 8. Hand-over to the inspection.
  g.inspected = g.prefix.bytes.size() > limit ? g.prefix.bytes.substr(0, limit) : g.prefix.bytes;
  co_return co_await inspect_and_decide(state, site, std::move(g));
}

}  // namespace proxy
