/*
 * Turns CIDR blocks into sorted, merged, inclusive address ranges per family, and answers
 * membership with a two-stage search: first over a sampled index of every kStride-th start, then
 * over one short run of ranges. Lists combines one policy's allow ranges, block ranges and
 * subscribed published lists into a single verdict, where allow beats block, and block beats any
 * published list. build_policies reads the stored rows in order and spreads every-policy rules and
 * subscriptions over the policies that exist at that point. It then builds one immutable Lists per
 * policy. Rows it cannot use are reported back sorted and deduplicated.
 */
#include "iplist/ranges.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "util/utf8.hpp"

namespace iplist {
namespace {

// Unicode white space, as the manifest reader trims, so a response it keeps as block acts as block.
std::string_view trim(std::string_view s) { return util::utf8::trim(s); }

// Sorts by start, then by end, and merges each pair into the last kept one when it starts no later
// than one past that one's end. For example, [10,20] and [21,30] merge into [10,30], but [5,5] and
// [7,9] stay apart because 7 is beyond 6.
template <class T>
std::vector<Span<T>> coalesce_any(std::vector<Span<T>> pairs) {
  std::sort(pairs.begin(), pairs.end(), [](const Span<T>& a, const Span<T>& b) {
    return a.start < b.start || (a.start == b.start && a.end < b.end);
  });
  std::vector<Span<T>> out;
  out.reserve(pairs.size());
  constexpr T top = std::numeric_limits<T>::max();
  for (const auto& p : pairs) {
    if (!out.empty()) {
      T last = out.back().end;
      // Without the check, last + 1 would wrap to 0 at the top value. Once a range reaches the
      // top, every later pair is merged into it.
      T next = last == top ? top : last + 1;  // saturating: nothing lies beyond the top value
      if (p.start <= next) {
        // A pair that lies wholly inside the kept range ends earlier, so only a larger end extends
        // it.
        if (p.end > out.back().end) out.back().end = p.end;
        continue;
      }
    }
    out.push_back(p);
  }
  // The reserve was sized for the unmerged input.
  out.shrink_to_fit();
  return out;
}

template <class T>
std::vector<T> sample_starts(const std::vector<Span<T>>& v) {
  std::vector<T> idx;
  idx.reserve((v.size() + Ranges::kStride - 1) / Ranges::kStride);
  // The result has ceil(size / kStride) entries. For example, 70 ranges yield the starts of ranges
  // 0, 32 and 64, which is 3 entries, the length contains_in checks for.
  for (size_t i = 0; i < v.size(); i += Ranges::kStride) idx.push_back(v[i].start);
  return idx;
}

// The last element in [first, first + n) whose key is <= x, or nullptr when none is. Branch-free
// halving: the request path runs it twice per list, and mispredicted branches cost more than the loads.
template <class E, class Key>
const E* last_at_most(const E* first, size_t n, Key key, decltype(key(*first)) x) {
  // After this check first[0] is always <= x, and each halving step keeps that true. For keys
  // [1,3,5,7,9] and x = 6: n goes 5, 3, 2, 1, first moves to the key 5, and that element is
  // returned.
  if (n == 0 || key(first[0]) > x) return nullptr;
  while (n > 1) {
    size_t half = n / 2;
    first = key(first[half]) <= x ? first + half : first;
    n -= half;
  }
  return first;
}

// x lies in the last pair whose start is <= x, if in any.
template <class T>
bool contains_in(const std::vector<Span<T>>& v, const std::vector<T>& idx, T x) {
  const Span<T>* first = v.data();
  size_t n = v.size();
  // The index is used only when its length is exactly ceil(n / kStride). Otherwise the whole
  // vector is searched directly.
  if (n > 0 && idx.size() == (n + Ranges::kStride - 1) / Ranges::kStride) {
    const T* k = last_at_most(idx.data(), idx.size(), [](const T& t) { return t; }, x);
    if (!k) return false;
    // With index hit 2 and 70 ranges, block = 64 and the run searched is min(32, 6) = 6 ranges.
    size_t block = static_cast<size_t>(k - idx.data()) * Ranges::kStride;
    first += block;
    n = std::min(Ranges::kStride, n - block);
  }
  const Span<T>* p = last_at_most(first, n, [](const Span<T>& s) { return s.start; }, x);
  // The chosen range starts at or below x, so x is inside it only if the range's end reaches x.
  return p && p->end >= x;
}

uint32_t v4_value(const forwarded::Cidr& c) {
  // The four address bytes are read most significant first, so numeric order matches address
  // order.
  return (uint32_t(c.addr[0]) << 24) | (uint32_t(c.addr[1]) << 16) | (uint32_t(c.addr[2]) << 8) | uint32_t(c.addr[3]);
}

u128 v6_value(const uint8_t* b) {
  u128 v = 0;
  // The sixteen bytes are read in network order, most significant first.
  for (int i = 0; i < 16; ++i) v = (v << 8) | b[i];
  return v;
}

}  // namespace

std::vector<Span4> coalesce(std::vector<Span4> pairs) { return coalesce_any(std::move(pairs)); }
std::vector<Span6> coalesce(std::vector<Span6> pairs) { return coalesce_any(std::move(pairs)); }

Addr Addr::from(const boost::asio::ip::address& a) {
  // Only a plain IPv4 address gets v4; an IPv4-mapped IPv6 address takes the IPv6 path.
  if (a.is_v4()) return Addr{true, a.to_v4().to_uint()};
  auto b = a.to_v6().to_bytes();
  return Addr{false, v6_value(b.data())};
}

std::optional<Addr> Addr::parse(std::string_view text) {
  boost::system::error_code ec;
  // Uses the error_code overload, so malformed text gives nullopt instead of an exception.
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return from(a);
}

Ranges Ranges::build(std::span<const forwarded::Cidr> blocks) {
  std::vector<Span4> v4;
  std::vector<Span6> v6;
  for (const auto& c : blocks) {
    if (c.v4) {
      unsigned h = 32 - std::min<unsigned>(c.prefix, 32);
      uint32_t mask = h == 32 ? ~uint32_t(0) : ((uint32_t(1) << h) - 1);
      uint32_t a = v4_value(c);
      v4.push_back({a & ~mask, a | mask});
    } else {
      // Same as the IPv4 branch, with 128 bits.
      unsigned h = 128 - std::min<unsigned>(c.prefix, 128);
      u128 mask = h == 128 ? ~u128(0) : ((u128(1) << h) - 1);
      u128 a = v6_value(c.addr.data());
      v6.push_back({a & ~mask, a | mask});
    }
  }
  Ranges r;
  r.ipv4 = coalesce(std::move(v4));
  r.ipv6 = coalesce(std::move(v6));
  // Sampled after coalescing, so the index lengths match the final vectors.
  r.index4 = sample_starts(r.ipv4);
  r.index6 = sample_starts(r.ipv6);
  return r;
}

bool Ranges::contains(const Addr& a) const {
  // The bound keeps a value of 2^32 or more flagged v4 from being truncated onto a different IPv4
  // address.
  if (a.v4) return a.value <= 0xFFFFFFFFu && contains_in(ipv4, index4, static_cast<uint32_t>(a.value));
  return contains_in(ipv6, index6, a.value);
}

std::optional<Response> Response::parse(std::string_view text) {
  auto t = trim(text);
  if (t == "challenge") return Response(Challenge);
  if (t == "block") return Response(Block);
  return std::nullopt;
}

int Lists::lookup(const Addr& a) const {
  // Allow is tested first, so an address on both typed-in lists counts as allowed.
  if (allow.contains(a)) return 0;
  if (block.contains(a)) return 1;
  return 2;
}

std::optional<Listed> Lists::check(const Addr& a) const {
  switch (lookup(a)) {
    case 0:
      return Listed{Listed::Kind::Allowed, {}, {}, Response::Challenge};
    case 1:
      return Listed{Listed::Kind::Blocked, {}, {}, Response::Challenge};
    default:
      break;
  }
  // Block-answering lists win over challenge-answering ones whatever their order.
  for (Response want : {Response(Response::Block), Response(Response::Challenge)}) {
    for (const auto& f : feeds) {
      // Feeds whose ranges pointer is null are skipped.
      if (f.response == want && f.ranges && f.ranges->contains(a))
        return Listed{Listed::Kind::Published, f.id, f.name, f.response};
    }
  }
  return std::nullopt;
}

BuiltPolicies build_policies(const std::vector<int64_t>& policy_ids, const std::vector<RuleRow>& rules,
                             const std::vector<SubscriptionRow>& subscriptions,
                             const std::vector<OptOutRow>& opt_outs, const PublishedMap& published) {
  struct Entry {
    std::vector<forwarded::Cidr> allow, block;
    std::vector<Feed> feeds;
  };
  // Ordered by id so that every-policy rows are spread in a stable order.
  std::map<int64_t, Entry> entries;
  // Seeds every known policy, so every-policy rows reach policies that have no rows of their own.
  for (int64_t id : policy_ids) entries.try_emplace(id);

  std::vector<std::string> unusable;
  // Rows are taken in order: an every-policy row reaches the entries that exist at that point.
  for (const auto& r : rules) {
    // A policy-specific row creates its policy's entry on first sight. Every-policy rows before it
    // in the list do not reach that entry; those after it do.
    if (r.policy_id) entries.try_emplace(*r.policy_id);
    // When no policy exists yet, an every-policy row is dropped without being reported as
    // unusable.
    if (!r.policy_id && entries.empty()) continue;
    auto type = trim(r.list_type);
    auto c = forwarded::Cidr::parse(r.ip);
    // The type is trimmed but compared case-sensitively. A bad address or any other type puts the
    // row's ip text into unusable.
    if (!c || (type != "allow" && type != "block")) {
      unusable.push_back(r.ip);
      continue;
    }
    bool allow = type == "allow";
    if (r.policy_id) {
      auto& e = entries[*r.policy_id];
      (allow ? e.allow : e.block).push_back(*c);
    } else {
      for (auto& [id, e] : entries) (allow ? e.allow : e.block).push_back(*c);
    }
  }
  std::sort(unusable.begin(), unusable.end());
  unusable.erase(std::unique(unusable.begin(), unusable.end()), unusable.end());

  // own holds the pairs a policy subscribes to itself. Together with the opt-outs it keeps an
  // every-policy subscription away from those policies, so they keep their own response and do not
  // get a second copy.
  if (!subscriptions.empty() && !published.empty()) {
    std::set<std::pair<int64_t, std::string>> own, opted_out;
    for (const auto& s : subscriptions)
      if (s.policy_id) own.emplace(*s.policy_id, s.list_id);
    for (const auto& o : opt_outs) opted_out.emplace(o.policy_id, o.list_id);
    for (const auto& s : subscriptions) {
      auto it = published.find(s.list_id);
      // Subscriptions to lists that are not loaded are skipped without a report.
      if (it == published.end() || !it->second) continue;
      const FeedData& d = *it->second;
      Feed f{d.id, d.name, d.ranges, s.response};
      if (s.policy_id) {
        // May create a policy entry here. That entry then has no every-policy rules, and only
        // every-policy subscriptions after this row reach it.
        entries[*s.policy_id].feeds.push_back(std::move(f));
        continue;
      }
      for (auto& [id, e] : entries) {
        auto key = std::make_pair(id, s.list_id);
        if (own.count(key) || opted_out.count(key)) continue;
        // A copy for each policy; all copies share the list's ranges object.
        e.feeds.push_back(f);
      }
    }
  }

  BuiltPolicies out;
  out.by_policy.reserve(entries.size());
  for (auto& [id, e] : entries) {
    auto l = std::make_shared<Lists>();
    l->allow = Ranges::build(e.allow);
    l->block = Ranges::build(e.block);
    l->feeds = std::move(e.feeds);
    out.by_policy.emplace(id, std::move(l));
  }
  out.unusable = std::move(unusable);
  return out;
}

}  // namespace iplist
