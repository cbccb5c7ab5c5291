// The configuration generation (a counter the database triggers raise after every change to the
// tables the data plane reads) and a per-site cache whose entries are valid for one generation.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace db {
class Pool;
using PoolPtr = std::shared_ptr<Pool>;
}  // namespace db

namespace modules::generation {

// The generation as the process last read it. Reads `config_generation` at most about once a second
// (by util::Clock); within the second it answers the kept value without touching the database.
// A failed read logs "Could not read the configuration generation: {}" and answers the last value
// read (0 before any success). Never fails; the process-wide record's lock is never held across the query.
boost::asio::awaitable<int64_t> current(db::PoolPtr pool);

// Forgets the process-wide value and read time, as at process start. For tests only.
void reset_seen();

// A cache of one shared, immutable value per site, valid for exactly one generation.
// Thread-safe; values handed out stay alive while a caller holds them. Not copyable.
template <class T>
class PerSite {
 public:
  using Ptr = std::shared_ptr<const T>;

  PerSite() = default;
  PerSite(const PerSite&) = delete;
  PerSite& operator=(const PerSite&) = delete;

  // The value held for `site` when the cache holds exactly generation `g`; nullopt otherwise.
  std::optional<Ptr> get(int64_t g, int64_t site) const {
    std::shared_lock lock(m_);
    if (generation_ != static_cast<uint64_t>(g)) return std::nullopt;
    auto it = by_site_.find(site);
    if (it == by_site_.end()) return std::nullopt;
    return it->second;
  }

  // Wraps `value` for sharing; a newer generation first empties the cache; stores it unless the cache
  // already holds a newer generation. Always returns the wrapped value.
  Ptr put(int64_t g, int64_t site, T value) {
    auto p = std::make_shared<const T>(std::move(value));
    const auto ug = static_cast<uint64_t>(g);
    std::unique_lock lock(m_);
    if (generation_ < ug) {
      by_site_.clear();
      generation_ = ug;
    }
    if (generation_ == ug) by_site_[site] = p;
    return p;
  }

 private:
  mutable std::shared_mutex m_;
  std::unordered_map<int64_t, Ptr> by_site_;
  uint64_t generation_ = 0;
};

}  // namespace modules::generation
