// The process's one IP-to-country database: choosing it at start-up, looking addresses up,
// installing a new one, going back one step, and reporting what is loaded.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace geo {

// Where the loaded database came from.
enum class Source { bundled, configured, channel, uploaded };

// "bundled", "configured", "channel" or "uploaded".
std::string_view source_text(Source s);

// What the Updates page shows about the loaded database.
struct Status {
  Source source = Source::bundled;
  bool verified = false;                // true for bundled and channel
  std::string database_type;            // metadata database_type
  std::optional<std::string> built;     // build date "%Y-%m-%d"; nullopt when not representable
  std::optional<int64_t> age_days;      // whole days since the build; nullopt as above
  uint16_t ip_version = 0;              // metadata ip_version
  uint32_t nodes = 0;                   // metadata node_count
};

// JSON form with the fields in the order source, verified, database_type, built, age_days,
// ip_version, nodes.
void to_json(nlohmann::ordered_json& j, const Status& s);
void to_json(nlohmann::json& j, const Status& s);

// Metadata of an opened database.
struct Metadata {
  std::string database_type;
  uint64_t build_epoch = 0;
  uint16_t ip_version = 0;
  uint32_t node_count = 0;
};

// One opened, immutable MaxMind DB. Safe for concurrent lookups. Not copyable.
class Database {
 public:
  // Opens a database from bytes in memory (copied into an anonymous memory file), checking its
  // metadata and search tree. Returns the reader's error text on failure.
  static util::Result<std::shared_ptr<const Database>> open(std::string_view bytes);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The upper-cased ISO code of the address's country: `country.iso_code`, or the top-level
  // `country_code` when the record has no `country` map. nullopt when absent or on any error.
  std::optional<std::string> lookup(const boost::asio::ip::address& a) const;
  const Metadata& metadata() const { return meta_; }

 private:
  struct Impl;
  explicit Database(std::unique_ptr<Impl> impl, Metadata meta);
  std::unique_ptr<Impl> impl_;
  Metadata meta_;
};
using DatabasePtr = std::shared_ptr<const Database>;

// Chooses and loads the database: the configured path (trimmed) when given, else the stored one,
// else the built-in one; logs which. Returns whether a database is now loaded. Never fails.
bool init(std::string_view configured);

// The country of `a`, upper-cased; nullopt for reserved and private addresses (no lookup), when no
// database is loaded, or when the database has no country for it.
std::optional<std::string> country_of(const boost::asio::ip::address& a);

// Checks, stores and loads `bytes` as the stored database, keeping the replaced one as the previous
// file. Returns the new status or an error text for the page or the channel.
util::Result<Status> install(std::string bytes, Source source);

// Installs the previous file again and deletes it. Returns the status or an error text.
util::Result<Status> revert();

// The state of the loaded database; nullopt when none is loaded.
std::optional<Status> status();

// The folder "geo" beside the database file, joined with "country.mmdb".
std::filesystem::path stored_path();

// "channel" when the stored database's source file says so; uploaded otherwise.
Source stored_source();

// Opens the built-in copy; nullptr when it cannot be opened.
DatabasePtr embedded();

}  // namespace geo
