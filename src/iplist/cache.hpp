// The process-wide published lists and the per-policy list cache that the request path reads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "iplist/ranges.hpp"

namespace db {
class Pool;
using PoolPtr = std::shared_ptr<Pool>;
}  // namespace db

namespace iplist {

// The loaded published lists and the count of replacements so far.
struct Published {
  PublishedMap by_id;
  uint64_t version = 0;
};

// The process-wide published lists (`PUBLISHED`). Only the list loader replaces them. Thread-safe;
// every call holds the lock only for the in-memory copy or swap. Not copyable.
class PublishedLists {
 public:
  PublishedLists() = default;
  PublishedLists(const PublishedLists&) = delete;
  PublishedLists& operator=(const PublishedLists&) = delete;

  // The version now in force (0 before the first replace).
  uint64_t version() const;
  // A copy of the map; the lists themselves are shared, not copied.
  PublishedMap lists() const;
  // Both fields, read together.
  Published snapshot() const;
  // Replaces the map and raises the version by one, whatever the content; returns the new version.
  uint64_t replace(PublishedMap by_id);

 private:
  mutable std::shared_mutex m_;
  Published value_;
};
extern PublishedLists PUBLISHED;

// One compiled set of every policy's lists, valid for one (generation, published version) key.
struct Loaded {
  PolicyMap by_policy;
  int64_t generation = 0;
  uint64_t version = 0;
};

// The process-wide per-policy cache (`LOADED`). Thread-safe; not copyable.
class LoadedCache {
 public:
  LoadedCache() = default;
  LoadedCache(const LoadedCache&) = delete;
  LoadedCache& operator=(const LoadedCache&) = delete;

  // When the cache holds exactly the key: true, with `out` set to the policy's lists (null when the
  // policy has none). False when the key differs or the cache is empty.
  bool find(int64_t generation, uint64_t version, int64_t policy, ListsPtr& out) const;
  // Stores `by_policy` under the key unless the cache holds a greater key.
  void store(int64_t generation, uint64_t version, PolicyMap by_policy);
  // Empties the cache, as at process start. For tests.
  void clear();

 private:
  mutable std::shared_mutex m_;
  std::optional<Loaded> value_;
};
extern LoadedCache LOADED;

// The compiled lists of `policy` for the current configuration generation and published version,
// rebuilt for every policy at once when the key has moved. Null when the policy has no lists (callers
// treat that as an address on no list). Never fails: failed queries count as returning no rows.
boost::asio::awaitable<ListsPtr> policy_lists(db::PoolPtr pool, int64_t policy);

}  // namespace iplist
