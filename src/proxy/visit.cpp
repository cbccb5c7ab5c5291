#include "proxy/visit.hpp"

namespace proxy {

Outcome Outcome::forwarded(const std::optional<PassNote>& note, int64_t status, std::string url) {
  Outcome o;
  if (note) {
    o.waf_score = note->score;
    if (!note->reasons.empty()) o.block_reason = note->reasons;
    o.matched_rules = note->matched_rules;
    o.detection = note->detection;
  }
  o.upstream = std::move(url);
  o.status_code = status;
  return o;
}

// Not yet built: returns without recording (the traffic writer is not there yet); counts the drop.
void Visit::record(const std::shared_ptr<modules::traffic::Sender>&, const std::shared_ptr<std::atomic<uint64_t>>& dropped,
                   Outcome) const {
  if (dropped) dropped->fetch_add(1);
}

}  // namespace proxy
