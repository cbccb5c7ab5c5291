/*
 * Decides per request whether the client's country is refused, first by the site's own GeoIP rule
 * and then by the rule for every policy. inspect takes the current configuration generation, then
 * takes the site's settings from the per-generation cache or reads them with one query and stores
 * them. It parses both country lists, looks up the client's country and judges the two rules in
 * turn. A refusal becomes a 403 Block, or an Alert with detection WouldBlock under a DetectionOnly
 * policy.
 */
#include "modules/geoip.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "db/db.hpp"
#include "geo/geo.hpp"
#include "util/utf8.hpp"

namespace modules::geoip {
namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The refusal message of one rule, or nullopt when the rule lets the country through.
std::optional<std::string> judge(const std::string& mode, const std::vector<std::string>& list,
                                 const std::string& country, std::string_view scope) {
  // An empty list is no rule in either mode, so "allow" with no valid codes does not refuse every
  // country.
  if (list.empty()) return std::nullopt;
  const bool listed = std::find(list.begin(), list.end(), country) != list.end();
  // Matching is exact and case-sensitive against the upper-cased codes; for example mode "allow",
  // list ["FR","DE"] and country "US" under the every-policy rule give "GeoIP: US is not in the
  // allowed countries for every policy".
  if (mode == "block" && listed) return fmt::format("GeoIP: requests from {} are blocked{}", country, scope);
  if (mode == "allow" && !listed) return fmt::format("GeoIP: {} is not in the allowed countries{}", country, scope);
  return std::nullopt;
}

}  // namespace

std::vector<std::string> parse_countries(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The `<=` also visits the piece after the last comma; that piece sets comma to text.size(), so
  // start then passes the end and the loop stops. For example "fr, de,,USA" gives ["FR","DE"], and
  // empty text gives one empty piece, which is dropped.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = util::utf8::trim(text.substr(start, comma - start));
    if (piece.size() == 2 && is_letter(piece[0]) && is_letter(piece[1])) {
      std::string code(piece);
      for (auto& c : code)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      out.push_back(std::move(code));
    }
    start = comma + 1;
  }
  return out;
}

GeoIpModule::GeoIpModule(db::PoolPtr pool) : pool_(std::move(pool)) {}

boost::asio::awaitable<std::optional<GeoPolicy>> GeoIpModule::read(int64_t site_id) {
  // Named, not a temporary: GCC 12 destroys a capturing temporary inside co_await twice.
  auto query = [site_id](db::Connection& c) -> std::optional<GeoPolicy> {
    auto st = c.prepare(
        "SELECT p.rule_engine, p.geoip_mode, p.geoip_countries, "
        "COALESCE((SELECT mode FROM geoip_everywhere WHERE id = 1), 'off'), "
        "COALESCE((SELECT countries FROM geoip_everywhere WHERE id = 1), '') "
        "FROM policies p JOIN sites s ON s.waf_policy_id = p.id WHERE s.id = ?");
    st.bind(1, site_id);
    // No row when the site is unknown or its waf_policy_id names no policy.
    if (!st.step()) return std::nullopt;
    std::optional<std::string> cols[5];
    for (int i = 0; i < 5; ++i) {
      cols[i] = st.opt_text(i);
      if (!cols[i]) return std::nullopt;  // unreadable: no country policy
    }
    return GeoPolicy{*cols[0], *cols[1], *cols[2], *cols[3], *cols[4]};
  };
  auto r = co_await pool_->try_run(std::move(query));
  // A failed run answers nullopt like a site without a policy, and inspect caches that answer for
  // the whole generation.
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

boost::asio::awaitable<ModuleVerdict> GeoIpModule::inspect(const RequestContext& ctx) {
  // Within about a second this answers the kept value without touching the database.
  const int64_t g = co_await generation::current(pool_);
  std::shared_ptr<const std::optional<GeoPolicy>> cached;
  if (auto hit = cache_.get(g, ctx.site_id)) {
    cached = std::move(*hit);
  } else {
    // Even a nullopt result is stored, so a site without a policy is not queried again until the
    // generation changes. Two concurrent misses both query, and the later put replaces the earlier
    // value.
    cached = cache_.put(g, ctx.site_id, co_await read(ctx.site_id));
  }
  if (!*cached) co_return ModuleVerdict::Pass{};
  const GeoPolicy& p = **cached;
  // "Off" turns off both rules, including the one for every policy.
  if (p.rule_engine == "Off") co_return ModuleVerdict::Pass{};

  const auto own = parse_countries(p.geoip_countries);
  const auto all = parse_countries(p.all_countries);
  // A mode with no valid code in its list counts as no rule, so the country lookup is skipped.
  const bool own_counts = !own.empty() && p.geoip_mode != "off";
  const bool all_counts = !all.empty() && p.all_mode != "off";
  if (!own_counts && !all_counts) co_return ModuleVerdict::Pass{};

  const auto country = geo::country_of(ctx.client);
  // A client whose country is unknown passes, even under an allow list.
  if (!country) co_return ModuleVerdict::Pass{};

  // The site's own rule is judged first, so its message wins when both rules refuse.
  auto message = judge(p.geoip_mode, own, *country, "");
  // A policy's own allow list does not lift the rule for every policy.
  if (!message) message = judge(p.all_mode, all, *country, " for every policy");
  if (!message) co_return ModuleVerdict::Pass{};

  // The Alert's findings carry only the detection: no hits, score 0 and block_reached false.
  if (p.rule_engine == "DetectionOnly") {
    Findings f;
    f.detection = Detection::WouldBlock;
    co_return ModuleVerdict::Alert{std::move(*message), std::move(f)};
  }
  co_return ModuleVerdict::Block{std::move(*message), Findings{}, 403};
}

}  // namespace modules::geoip
