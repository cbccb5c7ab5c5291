// The inspection pipeline: an ordered chain of modules that look at one proxied request and say
// whether it passes, must solve the picture-code challenge, or is refused, and what they found.
// Also the vocabulary the traffic log stores: RuleHit, Findings and their JSON form.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "http/message.hpp"

namespace modules {

// One request as the modules see it. Built by the proxy; lives for one pipeline run; only read.
struct RequestContext {
  std::vector<http::Header> headers;  // every request header, in arrival order
  std::string site;                   // the site's name, for log fields only
  std::string path;                   // path as received, without the query, percent-encoding untouched
  std::optional<std::string> query;   // query as received without "?"; nullopt when the target has none
  std::string body;                   // body prefix read before inspection (bytes); empty without body
  int64_t site_id = 0;                // id of the site in `sites`
  boost::asio::ip::address client;    // client address after the trusted-proxy rules
};

// One matched WAF rule.
struct RuleHit {
  std::optional<int64_t> id;  // catalogue number (`waf_rules.external_id`); nullopt for a custom rule
  std::string name;
  int64_t score = 0;  // the rule's score; the policy's block threshold for a "block" rule
  bool operator==(const RuleHit&) const = default;
};

// What a finding would have led to where nothing was done about it; ordered weak to strong.
enum class Detection { Observed = 1, WouldChallenge = 2, WouldBlock = 3 };

// The stored spelling: "observed", "would_challenge" or "would_block".
std::string_view detection_text(Detection d);

// What one module or a whole run found. Default-constructed: no hits, score 0, nothing reached.
struct Findings {
  std::vector<RuleHit> hits;  // matched rules in match order
  int64_t score = 0;          // WAF score
  bool block_reached = false; // a block rule matched or the score reached the block threshold
  std::optional<Detection> detection;  // strongest result the policy did not act on

  // Folds `other` into these: hits appended, scores added, block_reached or-ed, stronger detection kept.
  void merge(Findings&& other);

  // The hits as one compact JSON array [{"id":..,"name":..,"score":..}, ...] ("id" null for a custom
  // rule); nullopt when there are no hits, so the stored column is NULL rather than "[]".
  std::optional<std::string> hits_json() const;

  bool operator==(const Findings&) const = default;
};

// Reads a stored hits array back: "id" missing or null reads as nullopt, unknown keys are ignored,
// "name" and "score" are required. Returns nullopt when the text is not such an array.
std::optional<std::vector<RuleHit>> parse_hits_json(std::string_view text);

// The reason of one module alert, kept by a pipeline run.
struct Alert {
  std::string reason;
  bool operator==(const Alert&) const = default;
};

// What one module answers: exactly one of Pass, Alert, Challenge, Block.
struct ModuleVerdict {
  struct Pass {};
  // Worth recording; the request goes on to the next module.
  struct Alert {
    std::string reason;
    Findings findings;
  };
  // The client must solve the picture-code challenge; no further module runs.
  struct Challenge {
    std::string reason;
    Findings findings;
  };
  // Refuse with HTTP `status`; no further module runs.
  struct Block {
    std::string reason;
    Findings findings;
    uint16_t status = 403;
  };
  std::variant<Pass, Alert, Challenge, Block> v;

  ModuleVerdict() = default;
  template <class T>
    requires std::is_constructible_v<std::variant<Pass, Alert, Challenge, Block>, T&&>
  ModuleVerdict(T&& x) : v(std::forward<T>(x)) {}
};

// What a pipeline run answers: exactly one of Pass, Challenge, Block.
struct PipelineVerdict {
  struct Pass {
    std::vector<modules::Alert> alerts;  // in module order
    Findings findings;                   // merged
  };
  struct Challenge {
    std::string reason;  // the challenging module's
    Findings findings;   // merged, the challenging module's included
  };
  struct Block {
    std::string reason;  // the blocking module's
    Findings findings;   // merged, the blocking module's included
    uint16_t status = 403;
  };
  std::variant<Pass, Challenge, Block> v;

  PipelineVerdict() = default;
  template <class T>
    requires std::is_constructible_v<std::variant<Pass, Challenge, Block>, T&&>
  PipelineVerdict(T&& x) : v(std::forward<T>(x)) {}

  // The merged findings, whichever the variant.
  const Findings& findings() const;
};

// One inspection module. Created once, owned by the Pipeline, called concurrently from many
// requests; any state it keeps (caches) is guarded inside the module. Not copyable.
class InspectionModule {
 public:
  InspectionModule() = default;
  virtual ~InspectionModule() = default;
  InspectionModule(const InspectionModule&) = delete;
  InspectionModule& operator=(const InspectionModule&) = delete;

  // A constant name for log fields: "geoip", "waf".
  virtual std::string_view name() const = 0;
  // Looks at the request and answers one verdict. Never fails: internal errors become a verdict.
  // The context outlives the returned awaitable.
  virtual boost::asio::awaitable<ModuleVerdict> inspect(const RequestContext& ctx) = 0;
};

// The ordered chain of modules. Built once at start-up, then shared read-only. Not copyable.
class Pipeline {
 public:
  Pipeline() = default;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Takes ownership of `module` and appends it. Start-up only, before the pipeline is shared.
  void add(std::unique_ptr<InspectionModule> module);

  // Runs the modules in order (one after the other) and merges their findings: the first Challenge
  // or Block ends the run and answers it; otherwise Pass with the alerts. Writes the modules' log
  // lines ("module alert", "request challenged", "request blocked"). `ctx` must outlive the run.
  boost::asio::awaitable<PipelineVerdict> run(const RequestContext& ctx) const;

  const std::vector<std::unique_ptr<InspectionModule>>& modules() const { return modules_; }

 private:
  std::vector<std::unique_ptr<InspectionModule>> modules_;
};

}  // namespace modules
