// The WAF rule engine: per site a snapshot of the policy, its enabled rules and its exclusions,
// cached per configuration generation, and the scoring of a request against it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "forwarded/forwarded.hpp"
#include "modules/generation.hpp"
#include "modules/mod.hpp"

namespace re2 {
class RE2;
}

namespace modules::waf {

// The site's policy as the WAF reads it.
struct SnapshotPolicy {
  int64_t id = 0;
  std::string rule_engine;  // "On", "DetectionOnly", "Off" or any other text as stored
  int64_t score_threshold = 10;     // block threshold
  int64_t challenge_threshold = 0;  // 0 or less: no score challenge
};

// One enabled rule of the policy.
struct RuleRow {
  int64_t id = 0;
  std::optional<int64_t> external_id;  // catalogue number; nullopt for a custom rule
  std::string name;
  std::string zone;     // "URL", "ARGS", "BODY", "HEADERS"; anything else means every zone
  std::string pattern;  // RE2 syntax, unanchored search
  int64_t score = 5;
  std::string action;  // "score", "block", "challenge"; anything else scores
};

// A rule switched off for a path prefix and/or a client block.
struct Exclusion {
  std::optional<int64_t> external_id;  // matches the rule with this catalogue number
  std::optional<int64_t> rule_id;      // else the rule with this row id
  std::string path_prefix;             // "" = every path
  std::optional<forwarded::Cidr> client;  // nullopt = every client
};

// The compiled form of a snapshot's rules (expressions and per-zone prefilter sets). Opaque.
struct Compiled;

// Everything the WAF needs of one site for one generation. Immutable once built; shared.
struct SiteSnapshot {
  std::optional<SnapshotPolicy> policy;  // nullopt: no policy (or it could not be read)
  std::vector<RuleRow> rules;            // enabled rules, ascending by id
  std::vector<Exclusion> exclusions;     // in database order
  std::shared_ptr<const Compiled> compiled;  // built from `rules`; null until compiled
};

// How evaluate() decides whether a rule matches a zone.
enum class Matching {
  Prefilter,   // one RE2::Set per zone narrows the rules, each reported rule is confirmed alone
  RuleByRule,  // every rule's own expression over every text (the reference behaviour)
};

// The WAF module of the inspection pipeline. Safe for concurrent calls. Not copyable.
class WafModule final : public InspectionModule {
 public:
  // The module with empty caches, reading snapshots through `pool`.
  explicit WafModule(db::PoolPtr pool);
  ~WafModule() override;

  // "waf".
  std::string_view name() const override { return "waf"; }

  // Scores the request against its site's snapshot for the current generation.
  boost::asio::awaitable<ModuleVerdict> inspect(const RequestContext& ctx) override;

  // Loads and compiles the snapshot of `site_id` from the database. Never fails: a failed read
  // degrades the snapshot (no policy, no rules or no exclusions) without a log line.
  boost::asio::awaitable<SiteSnapshot> snapshot(int64_t site_id);

  // The compiled expression of the rule's pattern, shared; null when it does not compile (logged
  // once per pattern text for the life of the process).
  std::shared_ptr<const re2::RE2> compiled_pattern(const RuleRow& rule);

  // Compiles the snapshot's rules into `snap.compiled` (expressions and prefilter sets).
  void compile(SiteSnapshot& snap);

  // Scores `ctx` against a compiled snapshot. Pure apart from debug log lines.
  ModuleVerdict evaluate(const SiteSnapshot& snap, const RequestContext& ctx,
                         Matching matching = Matching::Prefilter) const;

 private:
  db::PoolPtr pool_;
  mutable std::shared_mutex patterns_m_;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> patterns_;
  generation::PerSite<SiteSnapshot> snapshots_;
};

}  // namespace modules::waf
