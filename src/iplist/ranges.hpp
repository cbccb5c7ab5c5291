// Compiled address lists: merged ranges searched by binary search, one policy's allow, block and
// published lists, and the build that turns stored rows into one compiled value per policy.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "forwarded/forwarded.hpp"

namespace iplist {

using u128 = unsigned __int128;

// One inclusive range of addresses of one family.
template <class T>
struct Span {
  T start;
  T end;
  bool operator==(const Span&) const = default;
};
using Span4 = Span<uint32_t>;
using Span6 = Span<u128>;

// Sorts the pairs by start then end and merges overlapping and adjacent ones (end + 1 saturates).
std::vector<Span4> coalesce(std::vector<Span4> pairs);
std::vector<Span6> coalesce(std::vector<Span6> pairs);

// An address as a family flag and its value (IPv4 below 2^32). An IPv4-mapped IPv6 address stays IPv6.
struct Addr {
  bool v4 = true;
  u128 value = 0;
  static Addr from(const boost::asio::ip::address& a);
  // nullopt when the text is no IPv4 or IPv6 address.
  static std::optional<Addr> parse(std::string_view text);
};

// Sorted, merged, non-adjacent ranges of each family. Immutable once built.
struct Ranges {
  std::vector<Span4> ipv4;
  std::vector<Span6> ipv6;
  // Every kStride-th start of each vector, filled by build: a first search over these stays in the
  // cache, the second touches one short run of pairs. Ignored when it does not match the vector.
  static constexpr size_t kStride = 32;
  std::vector<uint32_t> index4;
  std::vector<u128> index6;

  // The ranges of the given blocks (host bits below the prefix ignored). Never fails.
  static Ranges build(std::span<const forwarded::Cidr> blocks);
  // True when the address lies in a range of its own family. No allocation.
  bool contains(const Addr& a) const;
  // The number of merged ranges, both families together.
  size_t size() const { return ipv4.size() + ipv6.size(); }
};
using RangesPtr = std::shared_ptr<const Ranges>;

// What a published list does to a matching address: Response::Challenge or Response::Block.
class Response {
 public:
  enum Value : uint8_t { Challenge, Block };
  constexpr Response(Value v = Challenge) : v_(v) {}
  constexpr operator Value() const { return v_; }

  // Challenge for "challenge", Block for "block", after trimming white space (case-sensitive);
  // nullopt for anything else.
  static std::optional<Response> parse(std::string_view text);
  // "challenge" or "block".
  const char* text() const { return v_ == Block ? "block" : "challenge"; }

 private:
  Value v_;
};

// One loaded published list, shared by every policy that subscribes to it.
struct FeedData {
  std::string id;
  std::string name;
  RangesPtr ranges;
};
using FeedDataPtr = std::shared_ptr<const FeedData>;
using PublishedMap = std::unordered_map<std::string, FeedDataPtr>;

// One published list as one policy subscribes to it; `ranges` is the list's shared object.
struct Feed {
  std::string id;
  std::string name;
  RangesPtr ranges;
  Response response = Response::Challenge;
};

// The answer of Lists::check for an address that is on some list.
struct Listed {
  enum class Kind { Allowed, Blocked, Published };
  Kind kind = Kind::Allowed;
  // Set only for Kind::Published.
  std::string id;
  std::string name;
  Response response = Response::Challenge;
};

// One policy's compiled lists. Immutable once built; shared between request tasks.
struct Lists {
  Ranges allow;
  Ranges block;
  std::vector<Feed> feeds;  // in the order of the subscription rows they came from

  // 0 when on the allow list, 1 when on the block list and not allowed, 2 otherwise (typed-in lists only).
  int lookup(const Addr& a) const;
  int lookup(const boost::asio::ip::address& a) const { return lookup(Addr::from(a)); }
  // Allowed or Blocked by the typed-in lists; else the first block-answering published list holding
  // the address; else the first challenge-answering one; else nullopt.
  std::optional<Listed> check(const Addr& a) const;
  std::optional<Listed> check(const boost::asio::ip::address& a) const { return check(Addr::from(a)); }
};
using ListsPtr = std::shared_ptr<const Lists>;
using PolicyMap = std::unordered_map<int64_t, ListsPtr>;

// A row of `ip_rules`: policy (nullopt: every policy), the address text as stored and the list type.
struct RuleRow {
  std::optional<int64_t> policy_id;
  std::string ip;
  std::string list_type;
};
// An enabled row of `ip_list_feeds`.
struct SubscriptionRow {
  std::optional<int64_t> policy_id;
  std::string list_id;
  Response response = Response::Challenge;
};
// A row of `ip_list_feeds` with enabled = 0 and a policy: the policy opted out of an every-policy choice.
struct OptOutRow {
  int64_t policy_id = 0;
  std::string list_id;
};

struct BuiltPolicies {
  PolicyMap by_policy;
  std::vector<std::string> unusable;  // ip texts of rows that could not be used, sorted, unique
};

// Compiles every policy's lists from the stored rows and the loaded published lists. Touches no
// shared state and never fails; unusable rows are left out and reported in `unusable`.
BuiltPolicies build_policies(const std::vector<int64_t>& policy_ids, const std::vector<RuleRow>& rules,
                             const std::vector<SubscriptionRow>& subscriptions,
                             const std::vector<OptOutRow>& opt_outs, const PublishedMap& published);

}  // namespace iplist
