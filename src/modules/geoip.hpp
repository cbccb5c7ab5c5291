// The GeoIP module of the inspection pipeline: refuses requests by the client's country under the
// site's policy and under the rule for every policy.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/generation.hpp"
#include "modules/mod.hpp"

namespace modules::geoip {

// One site's country settings as read, all text.
struct GeoPolicy {
  std::string rule_engine;      // `policies.rule_engine`: "Off" and "DetectionOnly" matter here
  std::string geoip_mode;       // `policies.geoip_mode`: "block", "allow"; anything else is no rule
  std::string geoip_countries;  // `policies.geoip_countries`
  std::string all_mode;         // mode of the every-policy rule ('off' without its row)
  std::string all_countries;    // its countries ('' without its row)
};

// The country codes of a comma-separated list: each piece trimmed and upper-cased, kept only when it
// is exactly two ASCII letters; order and repeats kept.
std::vector<std::string> parse_countries(std::string_view text);

// The country module. Caches each site's settings per configuration generation. Safe for concurrent
// calls. Not copyable.
class GeoIpModule final : public InspectionModule {
 public:
  // A module with an empty cache, reading through `pool`.
  explicit GeoIpModule(db::PoolPtr pool);

  // "geoip".
  std::string_view name() const override { return "geoip"; }

  // Pass, or for a refused country Block (403) or, under a detection-only policy, Alert with
  // detection WouldBlock. Never Challenge; its findings never reach a block, so a country refusal
  // is no Smart Protect offence. Uses only the site id and the client address of `ctx`.
  boost::asio::awaitable<ModuleVerdict> inspect(const RequestContext& ctx) override;

  // The site's settings from the database; nullopt for a site without a policy and on any error.
  boost::asio::awaitable<std::optional<GeoPolicy>> read(int64_t site_id);

 private:
  db::PoolPtr pool_;
  generation::PerSite<std::optional<GeoPolicy>> cache_;
};

}  // namespace modules::geoip
