/*
 * Implements per-address connection counting. A peer is normalised to a key, Slot::take raises
 * that key's count in a Table under the table's mutex, and Slot::release lowers it, erasing the
 * entry when it reaches zero. Trusted proxies get a slot that counts nothing. Refusal warnings
 * share one process-wide throttle, so across all tables at most one is logged per minute.
 */
#include "slow_clients/guard.hpp"

#include <fmt/format.h>

#include <atomic>
#include <functional>

#include "forwarded/forwarded.hpp"
#include "logging/diag.hpp"
#include "util/clock.hpp"

namespace slow_clients {
namespace {

// Seconds since the epoch of the last refusal warning (0: none yet), for the whole process.
std::atomic<uint64_t> last_refusal_warning{0};

Address unmapped(const Address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

Address address_key(const Address& peer) {
  Address a = unmapped(peer);
  if (a.is_v4()) return a;
  auto b = a.to_v6().to_bytes();
  // Zeroing the interface half makes 2001:db8::1 and 2001:db8::2 share the key 2001:db8::.
  for (size_t i = 8; i < 16; ++i) b[i] = 0;
  return boost::asio::ip::address_v6(b);
}

std::string key_label(const Address& key) {
  if (key.is_v4()) return key.to_string();
  return key.to_string() + "/64";
}

size_t Table::Hash::operator()(const Address& a) const {
  if (a.is_v4()) return std::hash<uint32_t>()(a.to_v4().to_uint());
  auto b = a.to_v6().to_bytes();
  // FNV-1a over the 16 address bytes: each byte is XORed in, then the hash is multiplied by the
  // prime.
  uint64_t h = 1469598103934665603ull;
  for (auto c : b) h = (h ^ c) * 1099511628211ull;
  return static_cast<size_t>(h);
}

uint32_t Table::count(const Address& key) const {
  std::lock_guard lock(m_);
  auto it = open_.find(key);
  return it == open_.end() ? 0 : it->second;
}

Table& proxy_table() {
  static Table t;
  return t;
}

Table& management_table() {
  static Table t;
  return t;
}

bool warn_refused(const Address& key, uint32_t limit) {
  auto since = util::now().time_since_epoch();
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock before the epoch is clamped to 0.
  uint64_t now = secs > 0 ? static_cast<uint64_t>(secs) : 0;
  uint64_t last = last_refusal_warning.load();
  // A clock that ran backwards gives a difference of 0, so nothing is logged until 60 seconds pass
  // after the stored time. On the first refusal last is 0, so it logs.
  if ((now > last ? now - last : 0) < 60) return false;
  // Of several threads passing the time test at once, only the one whose exchange succeeds logs;
  // the others return false.
  if (!last_refusal_warning.compare_exchange_strong(last, now)) return false;
  diag::warn("morvane::slow_clients",
             fmt::format("Refusing connections: this address already holds {}, the most one address may", limit),
             {{"address", key_label(key)}});
  return true;
}

std::optional<Slot> Slot::take(Table& table, const Address& peer, uint32_t limit) {
  Address a = unmapped(peer);
  // The exemption is checked on the unmapped address and before any entry is created.
  if (forwarded::is_trusted_proxy(a)) return Slot();
  Address key = address_key(a);
  {
    std::lock_guard lock(table.m_);
    // operator[] inserts a 0 entry for a new key, which the erase below removes again on refusal.
    auto& n = table.open_[key];
    // With the default limit of 1024, the 1025th concurrent connection from a key is refused.
    if (n + 1 <= limit) {
      ++n;
      return Slot(&table, key);
    }
    if (n == 0) table.open_.erase(key);  // a limit of 0 admits nobody and keeps no entry
  }
  // The warning is issued after the table lock is released.
  warn_refused(key, limit);
  return std::nullopt;
}

Slot& Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    // The count this slot already holds is given back first, so assigning over a counted slot does
    // not leak it.
    release();
    table_ = o.table_;
    key_ = o.key_;
    // Clearing the source's table stops its destructor from decrementing a second time.
    o.table_ = nullptr;
  }
  return *this;
}

void Slot::release() {
  if (!table_) return;
  std::lock_guard lock(table_->m_);
  auto it = table_->open_.find(key_);
  if (it != table_->open_.end()) {
    // Erasing at 1 instead of decrementing to 0 keeps the rule that entries exist only while their
    // count is above 0.
    if (it->second <= 1)
      table_->open_.erase(it);
    else
      --it->second;
  }
  table_ = nullptr;
}

}  // namespace slow_clients
