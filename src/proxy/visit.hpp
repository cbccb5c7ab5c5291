// The record of a visit: the request as it arrived (Visit), what became of it (Outcome) and the
// note of an inspection that let it pass (PassNote), joined into one traffic record and offered to
// the traffic writer's queue without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include <string_view>

#include "modules/traffic.hpp"
#include "smart_protect/smart_protect.hpp"

namespace proxy {

// What the inspection noted about a request it let pass.
struct PassNote {
  std::string detection;                     // "observed", "would_challenge" or "would_block"
  std::optional<std::string> matched_rules;  // the hits' JSON array
  int64_t score = 0;
  std::string reasons;  // alert texts joined with "; ", possibly empty
};

// What a request came to.
struct Outcome {
  std::optional<int64_t> waf_score;
  std::optional<std::string> block_reason;
  std::optional<std::string> matched_rules;
  std::optional<std::string> detection;
  std::optional<std::string> upstream;
  int64_t status_code = 0;
  bool blocked = false;

  // The outcome of a forwarded request answered with `status` by (or last tried at) `url`.
  static Outcome forwarded(const std::optional<PassNote>& note, int64_t status, std::string url);
};

// The request as it arrived. Read, never changed, by record.
struct Visit {
  std::string site_name;
  std::string client_ip;  // after the trusted-proxy rules, IPv6 compressed
  std::string method;
  std::string host;  // lower-case, port removed
  std::string path;  // without the query
  std::optional<std::string> query;  // absent when the target has no "?"
  std::optional<std::string> country;
  std::chrono::steady_clock::time_point started;
  int64_t site_id = 0;

  // Joins the visit and `outcome` into a record (response_ms measured now) and offers it to
  // `traffic` without waiting; a full or closed queue (or no queue) drops it and raises `dropped`.
  void record(const std::shared_ptr<modules::traffic::Sender>& traffic,
              const std::shared_ptr<std::atomic<uint64_t>>& dropped, Outcome outcome) const;
};

// The Smart Protect hook of one request.
struct Watch {
  bool applies = false;  // Smart Protect applies to this request
  int64_t policy_id = 0;
  std::optional<smart_protect::Block> block;  // the block found when the request arrived

  // Counts one offence of `client` unless Smart Protect does not apply or the address was already
  // blocked; logs the block that this offence completes.
  void count(const boost::asio::ip::address& client, std::string_view reason) const;
};

}  // namespace proxy
