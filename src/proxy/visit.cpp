/*
 * Turns a request's fate into one traffic record and feeds offences to Smart Protect.
 * Outcome::forwarded copies an optional pass note into an outcome. Visit::record merges the visit
 * with an outcome into a TrafficRecord and offers it to the sender without waiting. Watch::count
 * reports a refusal to Smart Protect and logs the block that an offence completes.
 */
#include "proxy/visit.hpp"

#include <fmt/format.h>

#include "logging/diag.hpp"

namespace proxy {

Outcome Outcome::forwarded(const std::optional<PassNote>& note, int64_t status, std::string url) {
  Outcome o;
  if (note) {
    o.waf_score = note->score;
    // Empty reasons leave block_reason unset rather than storing an empty string.
    if (!note->reasons.empty()) o.block_reason = note->reasons;
    o.matched_rules = note->matched_rules;
    o.detection = note->detection;
  }
  o.upstream = std::move(url);
  o.status_code = status;
  o.blocked = false;
  return o;
}

void Visit::record(const std::shared_ptr<modules::traffic::Sender>& traffic,
                   const std::shared_ptr<std::atomic<uint64_t>>& dropped, Outcome outcome) const {
  modules::traffic::TrafficRecord r;
  r.site_id = site_id;
  r.client_ip = client_ip;
  r.method = method;
  r.host = host;
  r.path = path;
  r.status_code = outcome.status_code;
  // Measured when the record is made on the steady clock, so a forwarded request includes the
  // upstream's time: started 1.5 s earlier gives response_ms 1500.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  r.response_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  r.blocked = outcome.blocked;
  r.block_reason = std::move(outcome.block_reason);
  r.waf_score = outcome.waf_score;
  r.country = country;
  r.matched_rules = std::move(outcome.matched_rules);
  r.detection = std::move(outcome.detection);
  r.upstream = std::move(outcome.upstream);
  r.site_name = site_name;
  r.query = query;
  // A missing sender counts as a drop, just like a full or closed queue.
  if (!traffic || !traffic->try_send(std::move(r))) {
    if (dropped) dropped->fetch_add(1);
  }
}

void Watch::count(const boost::asio::ip::address& client, std::string_view reason) const {
  // An address that was already blocked when the request arrived adds no further offence.
  if (!applies || block) return;
  auto made = smart_protect::offence(policy_id, client, reason);
  // No value means this offence did not complete a block, so there is nothing to log.
  if (!made) return;
  // The time the new block still has to run, shown in the log next to the refusals and the window
  // that caused it.
  const auto left = made->until - std::chrono::steady_clock::now();
  diag::info("morvane::proxy",
             fmt::format("Smart Protect: blocked for {} after {} refusals within {}", smart_protect::span(left),
                         made->refusals, smart_protect::span(made->window)),
             {{"client", smart_protect::unit_label(made->unit)}, {"policy", policy_id}});
}

}  // namespace proxy
