/*
 * Implements the pipeline's shared vocabulary and its run. Findings::merge folds one module's
 * results into a run's total. hits_json and parse_hits_json convert hits to and from the stored
 * JSON array. Pipeline::run awaits each module in the order it was added, merges the findings of
 * alerts and keeps their reasons. It stops at the first Challenge or Block, and that verdict
 * carries the findings merged so far together with the stopping module's own.
 */
#include "modules/mod.hpp"

#include <nlohmann/json.hpp>

#include "logging/diag.hpp"

namespace modules {

namespace {
constexpr std::string_view kTarget = "morvane::modules";
}

std::string_view detection_text(Detection d) {
  switch (d) {
    case Detection::Observed:
      return "observed";
    case Detection::WouldChallenge:
      return "would_challenge";
    case Detection::WouldBlock:
      return "would_block";
  }
  // Reached only for a value outside the three enumerators, which reads as "observed".
  return "observed";
}

void Findings::merge(Findings&& other) {
  hits.reserve(hits.size() + other.hits.size());
  for (auto& h : other.hits) hits.push_back(std::move(h));
  score += other.score;
  block_reached = block_reached || other.block_reached;
  // The stronger detection is kept: Observed (1) merged with WouldBlock (3) gives WouldBlock, and
  // an absent detection on `other` leaves this one unchanged.
  if (!detection) {
    detection = other.detection;
  } else if (other.detection && *other.detection > *detection) {
    detection = other.detection;
  }
}

std::optional<std::string> Findings::hits_json() const {
  if (hits.empty()) return std::nullopt;
  try {
    // ordered_json keeps the keys in the order "id", "name", "score".
    auto arr = nlohmann::ordered_json::array();
    for (const auto& h : hits) {
      nlohmann::ordered_json o;
      o["id"] = h.id ? nlohmann::ordered_json(*h.id) : nlohmann::ordered_json(nullptr);
      o["name"] = h.name;
      o["score"] = h.score;
      arr.push_back(std::move(o));
    }
    // Names come from requests' rules and may hold invalid UTF-8: replace rather than throw.
    return arr.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    // Any std::exception from building or dumping the array gives nullopt, which is stored the
    // same way as having no hits.
    return std::nullopt;
  }
}

std::optional<std::vector<RuleHit>> parse_hits_json(std::string_view text) {
  // With exceptions off, invalid text gives a discarded value instead of throwing.
  auto j = nlohmann::json::parse(text, nullptr, false);
  // "[]" reads as an empty vector, not nullopt, while "{}" is refused.
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::vector<RuleHit> out;
  out.reserve(j.size());
  for (const auto& o : j) {
    // One malformed element refuses the whole array.
    if (!o.is_object()) return std::nullopt;
    RuleHit h;
    auto id = o.find("id");
    if (id != o.end() && !id->is_null()) {
      // A fractional or string id is refused; an unsigned integer counts as an integer here.
      if (!id->is_number_integer()) return std::nullopt;
      h.id = id->get<int64_t>();
    }
    auto name = o.find("name");
    auto score = o.find("score");
    if (name == o.end() || !name->is_string()) return std::nullopt;
    if (score == o.end() || !score->is_number_integer()) return std::nullopt;
    h.name = name->get<std::string>();
    h.score = score->get<int64_t>();
    out.push_back(std::move(h));
  }
  return out;
}

const Findings& PipelineVerdict::findings() const {
  // Every alternative has a `findings` member, so the generic lambda compiles for each of them.
  return std::visit([](const auto& x) -> const Findings& { return x.findings; }, v);
}

void Pipeline::add(std::unique_ptr<InspectionModule> module) { modules_.push_back(std::move(module)); }

boost::asio::awaitable<PipelineVerdict> Pipeline::run(const RequestContext& ctx) const {
  std::vector<Alert> alerts;
  Findings findings;
  for (const auto& m : modules_) {
    ModuleVerdict verdict = co_await m->inspect(ctx);
    // A Pass verdict matches no branch and adds nothing.
    if (auto* a = std::get_if<ModuleVerdict::Alert>(&verdict.v)) {
      diag::debug(kTarget, "module alert", {{"module", m->name()}, {"reason", a->reason}});
      findings.merge(std::move(a->findings));
      alerts.push_back(Alert{std::move(a->reason)});
    } else if (auto* c = std::get_if<ModuleVerdict::Challenge>(&verdict.v)) {
      diag::info(kTarget, "request challenged", {{"module", m->name()}, {"reason", c->reason}});
      findings.merge(std::move(c->findings));
      // Alert reasons gathered so far are not carried into a Challenge or Block, though their
      // findings are.
      co_return PipelineVerdict::Challenge{std::move(c->reason), std::move(findings)};
    } else if (auto* b = std::get_if<ModuleVerdict::Block>(&verdict.v)) {
      diag::info(kTarget, "request blocked",
                 {{"module", m->name()}, {"reason", b->reason}, {"status", b->status}});
      findings.merge(std::move(b->findings));
      co_return PipelineVerdict::Block{std::move(b->reason), std::move(findings), b->status};
    }
  }
  co_return PipelineVerdict::Pass{std::move(alerts), std::move(findings)};
}

}  // namespace modules
