/*
 * Scores a request against the WAF rules of its site. inspect looks up the site's snapshot for the
 * current configuration generation, loading it on a blocking thread when it is missing. Loading
 * reads the policy, its enabled rules and its exclusions from SQLite, compiles each rule's pattern
 * through a per-pattern cache, and groups the rules into one RE2::Set per zone. evaluate walks the
 * rules in id order, skips excluded ones, asks a ZoneMatcher whether each matches, sums scores and
 * maps the result to Block, Challenge, Alert or Pass; under DetectionOnly, Block and Challenge
 * become Alert. The pattern cache is guarded by a shared mutex.
 */
#include "modules/waf.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <mutex>

#include "db/db.hpp"
#include "logging/diag.hpp"
#include "modules/zones.hpp"
#include "regex/regex.hpp"
#include "util/blocking.hpp"

namespace modules::waf {

namespace {

constexpr std::string_view kTarget = "morvane::modules::waf";
constexpr std::string_view kGe = "\xE2\x89\xA5";  // U+2265
constexpr int kAny = 4;

// Zones map to indexes 0 to 3 of the zone-text arrays; any other text, including empty or
// lower-case, gives kAny, which is searched in all four.
int zone_index(std::string_view zone) {
  if (zone == "URL") return 0;
  if (zone == "ARGS") return 1;
  if (zone == "BODY") return 2;
  if (zone == "HEADERS") return 3;
  return kAny;
}

// PartialMatch searches anywhere in each variant, and one matching variant is enough.
bool search_any(const re2::RE2& re, const VariantList& texts) {
  for (const auto& t : texts)
    if (re2::RE2::PartialMatch(t, re)) return true;
  return false;
}

}  // namespace

struct Compiled {
  std::vector<std::shared_ptr<const re2::RE2>> expr;  // per rule; null when the pattern is invalid
  std::vector<int> zone;                              // per rule: 0..3, or kAny
  struct ZoneSet {
    std::unique_ptr<re2::RE2::Set> set;  // null: no rule of the zone, or the set could not be built
    std::vector<size_t> rule_of;         // set index -> rule index
  };
  std::array<ZoneSet, 4> sets;
};

namespace {

// Each zone's set gets that zone's rules plus the kAny rules, in rule order, and rule_of records
// which rule each set index came from. For example, rules URL(0), other(1), BODY(2) give URL
// {0,1}, ARGS {1}, BODY {1,2} and HEADERS {1}. Rules with a null expression join no set.
template <class Resolve>
std::shared_ptr<const Compiled> build_compiled(const std::vector<RuleRow>& rules, Resolve resolve) {
  auto c = std::make_shared<Compiled>();
  c->expr.reserve(rules.size());
  c->zone.reserve(rules.size());
  for (const auto& r : rules) {
    c->expr.push_back(resolve(r));
    c->zone.push_back(zone_index(r.zone));
  }
  // RE2's default memory budget; should a set's DFA run out of it, that zone falls back to rule by rule.
  const auto opts = regex::options();
  for (int z = 0; z < 4; ++z) {
    auto set = std::make_unique<re2::RE2::Set>(opts, re2::RE2::UNANCHORED);
    std::vector<size_t> rule_of;
    bool ok = true;
    for (size_t i = 0; i < rules.size() && ok; ++i) {
      if (!c->expr[i] || (c->zone[i] != z && c->zone[i] != kAny)) continue;
      std::string error;
      // The pattern text is added again instead of reusing the compiled expression; one rejected
      // Add leaves the whole zone without a set.
      if (set->Add(rules[i].pattern, &error) < 0) ok = false;
      rule_of.push_back(i);
    }
    // A zone with no usable rules, a rejected Add or a failed Compile keeps a null set, and
    // ZoneMatcher then searches each rule's own expression.
    if (!ok || rule_of.empty() || !set->Compile()) continue;  // that zone matches rule by rule
    c->sets[z].set = std::move(set);
    c->sets[z].rule_of = std::move(rule_of);
  }
  return c;
}

// Decides, rule by rule, whether a rule's expression matches a zone of one request, running each
// zone's prefilter set at most once and only when a rule first asks for that zone.
class ZoneMatcher {
 public:
  ZoneMatcher(const Compiled& c, const std::array<const VariantList*, 4>& lists, bool prefilter)
      : c_(c), lists_(lists), prefilter_(prefilter) {}

  // A rule with an invalid pattern never matches; a kAny rule matches if any zone does, trying
  // URL, ARGS, BODY and HEADERS in turn.
  bool matches(size_t rule) {
    const auto& re = c_.expr[rule];
    if (!re) return false;
    int z = c_.zone[rule];
    if (z != kAny) return in_zone(rule, z, *re);
    for (int k = 0; k < 4; ++k)
      if (in_zone(rule, k, *re)) return true;
    return false;
  }

 private:
  // The zone's set runs once, on first use, and its candidate marks are reused for every later
  // rule of the same request.
  bool in_zone(size_t rule, int z, const re2::RE2& re) {
    if (!prefilter_ || !c_.sets[z].set) return search_any(re, *lists_[z]);
    if (!ran_[z]) run_set(z);
    if (fallback_[z]) return search_any(re, *lists_[z]);
    // The set reports candidates; the rule's own expression confirms.
    return hit_[z][rule] && search_any(re, *lists_[z]);
  }

  // Marks every rule the set reports for any text of the zone. hit_ is indexed by rule, so set
  // index 1 with rule_of {0,2} marks rule 2.
  void run_set(int z) {
    ran_[z] = true;
    hit_[z].assign(c_.expr.size(), 0);
    std::vector<int> found;
    for (const auto& text : *lists_[z]) {
      found.clear();
      re2::RE2::Set::ErrorInfo info{};
      // Match returns false both for no match and for a failure; only a failure switches the zone
      // to fallback, which disregards marks already made.
      if (!c_.sets[z].set->Match(text, &found, &info) && info.kind != re2::RE2::Set::kNoError) {
        fallback_[z] = true;  // the DFA gave up: match this zone rule by rule
        return;
      }
      for (int idx : found) hit_[z][c_.sets[z].rule_of[static_cast<size_t>(idx)]] = 1;
    }
  }

  const Compiled& c_;
  std::array<const VariantList*, 4> lists_;
  bool prefilter_;
  // Per-request state: which zones' sets have run, which fell back, and each zone's per-rule
  // candidate marks.
  std::array<bool, 4> ran_{};
  std::array<bool, 4> fallback_{};
  std::array<std::vector<uint8_t>, 4> hit_;
};

// When the exclusion has an external_id, the rule is picked by that and rule_id is ignored;
// otherwise rule_id is compared with the row id. An exclusion with neither matches no rule.
bool exclusion_applies(const Exclusion& ex, const RuleRow& rule, const std::string& path,
                       const boost::asio::ip::address& client) {
  if (ex.external_id) {
    if (!rule.external_id || *rule.external_id != *ex.external_id) return false;
  } else if (!ex.rule_id || *ex.rule_id != rule.id) {
    return false;
  }
  // The prefix must end at a segment boundary: "/api" covers "/api" and "/api/x" but not "/apix",
  // and "/api/" covers "/api/x".
  if (!ex.path_prefix.empty()) {
    const auto& p = ex.path_prefix;
    if (path.compare(0, p.size(), p) != 0 || path.size() < p.size()) return false;
    if (!(path.size() == p.size() || p.back() == '/' || path[p.size()] == '/')) return false;
  }
  // The client must be in the block's address family; a v4 block compares 4 bytes of addr and a v6
  // block all 16, with the block's prefix.
  if (ex.client) {
    const auto& b = *ex.client;
    if (b.v4) {
      if (!client.is_v4()) return false;
      auto bytes = client.to_v4().to_bytes();
      if (!forwarded::bits_match(std::span<const uint8_t>(b.addr.data(), 4), bytes, b.prefix)) return false;
    } else {
      if (!client.is_v6()) return false;
      auto bytes = client.to_v6().to_bytes();
      if (!forwarded::bits_match(std::span<const uint8_t>(b.addr.data(), 16), bytes, b.prefix)) return false;
    }
  }
  return true;
}

}  // namespace

WafModule::WafModule(db::PoolPtr pool) : pool_(std::move(pool)) {}
WafModule::~WafModule() = default;

// Looks up under a shared lock, compiles outside any lock and stores under an exclusive lock, so
// two callers may compile the same text at once and the later store wins. Invalid patterns are
// stored as null, so later lookups return null without compiling or warning again.
std::shared_ptr<const re2::RE2> WafModule::compiled_pattern(const RuleRow& rule) {
  {
    std::shared_lock lock(patterns_m_);
    auto it = patterns_.find(rule.pattern);
    if (it != patterns_.end()) return it->second;
  }
  auto r = regex::compile(rule.pattern);
  std::shared_ptr<const re2::RE2> re;
  if (r.ok()) {
    re = r.value();
  } else {
    diag::warn(kTarget, fmt::format("WAF rule has invalid regex, skipping: {}", r.error()),
               {{"rule_id", rule.id}, {"pattern", rule.pattern}});
  }
  std::unique_lock lock(patterns_m_);
  patterns_[rule.pattern] = re;
  return re;
}

void WafModule::compile(SiteSnapshot& snap) {
  snap.compiled = build_compiled(snap.rules, [this](const RuleRow& r) { return compiled_pattern(r); });
}

namespace {

// These test the column's SQLite storage class, so a row holding text where an integer belongs is
// rejected instead of being converted.
bool is_int(const db::Statement& st, int col) { return sqlite3_column_type(st.handle(), col) == SQLITE_INTEGER; }
bool is_opt_int(const db::Statement& st, int col) { return st.is_null(col) || is_int(st, col); }
bool is_text(const db::Statement& st, int col) { return sqlite3_column_type(st.handle(), col) == SQLITE_TEXT; }
bool is_opt_text(const db::Statement& st, int col) { return st.is_null(col) || is_text(st, col); }

struct DecodeError {};

// Returns nullopt when no policy joins to the site or any column has the wrong type; only the
// first row is read.
std::optional<SnapshotPolicy> read_policy(db::Connection& c, int64_t site_id) {
  auto st = c.prepare(
      "SELECT p.id, p.rule_engine, p.score_threshold, p.challenge_threshold "
      "FROM policies p JOIN sites s ON s.waf_policy_id = p.id WHERE s.id = ?");
  st.bind(1, site_id);
  if (!st.step()) return std::nullopt;
  if (!is_int(st, 0) || !is_text(st, 1) || !is_int(st, 2) || !is_int(st, 3)) return std::nullopt;
  return SnapshotPolicy{st.i64(0), st.text(1), st.i64(2), st.i64(3)};
}

// One wrongly typed row throws DecodeError, and snapshot then drops the whole rule list.
std::vector<RuleRow> read_rules(db::Connection& c, int64_t policy_id) {
  auto st = c.prepare(
      "SELECT id, external_id, name, zone, pattern, score, action FROM waf_rules "
      "WHERE policy_id = ? AND enabled = 1 ORDER BY id ASC");
  st.bind(1, policy_id);
  std::vector<RuleRow> rules;
  while (st.step()) {
    if (!is_int(st, 0) || !is_opt_int(st, 1) || !is_text(st, 2) || !is_text(st, 3) || !is_text(st, 4) ||
        !is_int(st, 5) || !is_text(st, 6))
      throw DecodeError{};
    rules.push_back(RuleRow{st.i64(0), st.opt_i64(1), st.text(2), st.text(3), st.text(4), st.i64(5), st.text(6)});
  }
  return rules;
}

std::vector<Exclusion> read_exclusions(db::Connection& c, int64_t policy_id) {
  auto st = c.prepare(
      "SELECT external_id, rule_id, path_prefix, client_cidr FROM policy_rule_exclusions WHERE policy_id = ?");
  st.bind(1, policy_id);
  std::vector<Exclusion> out;
  while (st.step()) {
    // A wrongly typed row throws and drops every exclusion, while an unparseable client block
    // skips only that one; empty or NULL text means every client.
    if (!is_opt_int(st, 0) || !is_opt_int(st, 1) || !is_text(st, 2) || !is_opt_text(st, 3)) throw DecodeError{};
    Exclusion e{st.opt_i64(0), st.opt_i64(1), st.text(2), std::nullopt};
    auto cidr = st.opt_text(3);
    if (cidr && !cidr->empty()) {
      e.client = forwarded::Cidr::parse(*cidr);
      if (!e.client) {
        diag::warn(kTarget, "Ignoring a rule exclusion whose client block cannot be parsed", {{"cidr", *cidr}});
        continue;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

boost::asio::awaitable<SiteSnapshot> WafModule::snapshot(int64_t site_id) {
  // Named, not a temporary: GCC 12 destroys a capturing temporary inside co_await twice.
  auto load = [pool = pool_, site_id]() {
    SiteSnapshot s;
    std::optional<db::Lease> lease;
    try {
      // One lease serves all three reads. A throw while acquiring or reading the policy leaves no
      // policy and so no rules or exclusions; the later two reads fail independently.
      lease.emplace(pool->acquire());
      s.policy = read_policy(**lease, site_id);
    } catch (...) {
      s.policy.reset();
    }
    if (!s.policy) return s;
    try {
      s.rules = read_rules(**lease, s.policy->id);
    } catch (...) {
      s.rules.clear();
    }
    try {
      s.exclusions = read_exclusions(**lease, s.policy->id);
    } catch (...) {
      s.exclusions.clear();
    }
    return s;
  };
  SiteSnapshot snap = co_await blocking::run(std::move(load));
  // A snapshot without rules is returned uncompiled, since evaluate passes it at once. `snap`
  // belongs to this frame and lives through the awaited build.
  if (!snap.rules.empty()) {
    // Compiling hundreds of patterns is CPU work: keep it off the I/O threads.
    auto build = [this, &snap]() { compile(snap); };
    co_await blocking::run(std::move(build));
  }
  co_return snap;
}

boost::asio::awaitable<ModuleVerdict> WafModule::inspect(const RequestContext& ctx) {
  int64_t g = co_await generation::current(pool_);
  std::shared_ptr<const SiteSnapshot> snap;
  // The cache is keyed by generation and site, so a new generation makes each site reload on its
  // next request.
  if (auto hit = snapshots_.get(g, ctx.site_id)) {
    snap = std::move(*hit);
  } else {
    snap = snapshots_.put(g, ctx.site_id, co_await snapshot(ctx.site_id));
  }
  co_return evaluate(*snap, ctx);
}

ModuleVerdict WafModule::evaluate(const SiteSnapshot& snap, const RequestContext& ctx, Matching matching) const {
  // Any rule_engine text other than "Off" and "DetectionOnly" enforces.
  if (!snap.policy || snap.policy->rule_engine == "Off" || snap.rules.empty()) return ModuleVerdict::Pass{};
  const SnapshotPolicy& pol = *snap.policy;

  std::shared_ptr<const Compiled> compiled = snap.compiled;
  // A snapshot that was never compiled is compiled here for this call only, bypassing the pattern
  // cache and its warnings.
  if (!compiled) {
    compiled = build_compiled(snap.rules, [](const RuleRow& r) -> std::shared_ptr<const re2::RE2> {
      auto c = regex::compile(r.pattern);
      return c.ok() ? c.value() : nullptr;
    });
  }

  const ZoneTexts zones = zone_texts(ctx.path, ctx.query ? &*ctx.query : nullptr, ctx.body, ctx.headers);
  ZoneMatcher matcher(*compiled, {&zones.url, &zones.args, &zones.body, &zones.headers},
                      matching == Matching::Prefilter);
  // The path is normalised at most once, and only when some exclusion has a prefix; exclusions
  // without one receive the empty string, which exclusion_applies does not read.
  std::optional<std::string> path;  // normalised on first use by a path exclusion
  static const std::string empty;

  int64_t total = 0;
  Findings f;
  std::optional<std::string> challenge_reason;
  std::optional<std::string> block_reason;

  for (size_t i = 0; i < snap.rules.size(); ++i) {
    const RuleRow& rule = snap.rules[i];
    const Exclusion* excluded = nullptr;
    for (const auto& ex : snap.exclusions) {
      if (!ex.path_prefix.empty() && !path) path = normalised_path(ctx.path);
      if (exclusion_applies(ex, rule, path ? *path : empty, ctx.client)) {
        excluded = &ex;
        break;
      }
    }
    if (excluded) {
      diag::debug(kTarget, "WAF rule skipped: excluded for this site",
                  {{"rule", rule.name}, {"site", ctx.site}, {"path", ctx.path}, {"prefix", excluded->path_prefix}});
      continue;
    }
    if (!matcher.matches(i)) continue;

    diag::debug(kTarget, "WAF rule matched",
                {{"rule", rule.name}, {"zone", rule.zone}, {"score", rule.score}, {"action", rule.action}});
    // A block rule's hit records the block threshold as its score, not the rule's own score.
    f.hits.push_back(RuleHit{rule.external_id, rule.name, rule.action == "block" ? pol.score_threshold : rule.score});
    // Challenge rules add nothing to the total, and only the first one's name is kept. A block
    // rule sets the total to the threshold and stops the walk, so later rules are neither matched
    // nor recorded.
    if (rule.action == "challenge") {
      if (!challenge_reason) challenge_reason = fmt::format("WAF challenge rule matched: {}", rule.name);
    } else if (rule.action == "block") {
      total = pol.score_threshold;
      block_reason = fmt::format("WAF block rule matched: {}", rule.name);
      break;
    } else {
      total += rule.score;
    }
  }

  enum class Decision { Block, Challenge, Alert, Pass } decision;
  std::string reason;
  // Precedence runs: block rule, score at the block threshold, challenge rule, score at a positive
  // challenge threshold, then any hit as an alert. For example, thresholds 10 and 6 with matched
  // score rules of 3 and 4 give total 7, which reaches only the challenge threshold, so the result
  // is Challenge.
  if (block_reason) {
    decision = Decision::Block;
    reason = std::move(*block_reason);
  } else if (total >= pol.score_threshold) {
    decision = Decision::Block;
    reason = fmt::format("WAF score {} {} block threshold {}", total, kGe, pol.score_threshold);
  } else if (challenge_reason) {
    decision = Decision::Challenge;
    reason = std::move(*challenge_reason);
  } else if (pol.challenge_threshold > 0 && total >= pol.challenge_threshold) {
    decision = Decision::Challenge;
    reason = fmt::format("WAF score {} {} challenge threshold {}", total, kGe, pol.challenge_threshold);
  } else if (!f.hits.empty()) {
    decision = Decision::Alert;
    reason = fmt::format("WAF score {} below block threshold {}", total, pol.score_threshold);
  } else {
    return ModuleVerdict::Pass{};
  }

  f.score = total;
  // Under DetectionOnly a would-be block or challenge is returned as an Alert tagged WouldBlock or
  // WouldChallenge. block_reached is set either way, and enforced blocks carry status 403.
  const bool detection_only = pol.rule_engine == "DetectionOnly";
  switch (decision) {
    case Decision::Block:
      f.block_reached = true;
      if (!detection_only) return ModuleVerdict::Block{std::move(reason), std::move(f), 403};
      f.detection = Detection::WouldBlock;
      return ModuleVerdict::Alert{std::move(reason), std::move(f)};
    case Decision::Challenge:
      if (!detection_only) return ModuleVerdict::Challenge{std::move(reason), std::move(f)};
      f.detection = Detection::WouldChallenge;
      return ModuleVerdict::Alert{std::move(reason), std::move(f)};
    case Decision::Alert:
    // Pass never gets here, since that branch returned above; Alert falls through to an Observed
    // alert.
    case Decision::Pass:
      break;
  }
  f.detection = Detection::Observed;
  return ModuleVerdict::Alert{std::move(reason), std::move(f)};
}

}  // namespace modules::waf
