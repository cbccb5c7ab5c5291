// The connection guard of every listener: a cap on the connections one client address (or IPv6
// /64 network) holds open, and the time limits for slow clients. Each server family keeps its own
// table, so a flood on a site's port cannot lock administrators out of the management interface.
// A server guards a connection by taking a Slot (before any TLS handshake) and holding it for the
// connection's life, then running slow_clients::first_read (first_read.hpp) before its first head.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace slow_clients {

using Address = boost::asio::ip::address;

// The numbers the guard enforces. Tests shorten the times; production uses the defaults.
struct Limits {
  uint32_t per_address = 1024;                    // connections open at once per address key
  std::chrono::milliseconds first_read{30000};    // acceptance (or handshake end) to first bytes
  std::chrono::milliseconds header_read{30000};   // reading one request head
  std::chrono::milliseconds tls_handshake{10000};
};

// The key a peer is counted under: IPv4 as is, IPv4-mapped IPv6 as its IPv4 address, any other
// IPv6 address as its /64 network (last 64 bits zero).
Address address_key(const Address& peer);

// The label of a key for logs: IPv4 text, or the IPv6 network's text followed by "/64".
std::string key_label(const Address& key);

// Open connections per address key. Not copyable; entries exist only while their count is above 0.
class Table {
 public:
  Table() = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Connections currently counted for `key` (an address key).
  uint32_t count(const Address& key) const;

 private:
  friend class Slot;
  struct Hash {
    size_t operator()(const Address& a) const;
  };
  mutable std::mutex m_;
  std::unordered_map<Address, uint32_t, Hash> open_;
};

// The table of the proxy listeners and the table of the management listeners.
Table& proxy_table();
Table& management_table();

// One admitted connection: holds its address key (none when exempt or the peer was unreadable)
// and gives the count back when destroyed. Move-only.
class Slot {
 public:
  // Admits a connection from `peer` into `table`: a counting slot, an exempt slot for a trusted
  // proxy, or nullopt when the key already holds `limit` connections (then a warning is logged, at
  // most one per 60 seconds for the whole process).
  static std::optional<Slot> take(Table& table, const Address& peer, uint32_t limit = 1024);
  // A slot that counts nothing (the peer address could not be read).
  static Slot uncounted() { return Slot(); }

  Slot(Slot&& o) noexcept : table_(o.table_), key_(std::move(o.key_)) { o.table_ = nullptr; }
  Slot& operator=(Slot&& o) noexcept;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { release(); }

  // True when this slot is counted under a key.
  bool counted() const { return table_ != nullptr; }

 private:
  Slot() = default;
  Slot(Table* t, Address k) : table_(t), key_(k) {}
  void release();
  Table* table_ = nullptr;
  Address key_;
};

// Logs the refusal warning for `key` unless one was logged less than 60 seconds ago (by the
// process clock). Returns true when it logged.
bool warn_refused(const Address& key, uint32_t limit);

}  // namespace slow_clients
