// config.toml and DATABASE_URL: the few values Morvane needs before its database is open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace config {

// "/var/log/morvane": the audit directory when config.toml names none.
std::string default_log_dir();

// The `logging` table: where the daily audit files go and how many days of them are kept.
struct LoggingConfig {
  std::string dir = default_log_dir();
  std::uint32_t keep_days = 14;  // 0 keeps every file
};

// The `proxy` table. `http_port` and `acme_webroot` are older keys: read, checked, never used.
struct ProxyConfig {
  std::optional<std::uint16_t> http_port;
  std::uint16_t gui_port = 0;
  std::uint16_t gui_tls_port = 8443;
  std::optional<std::string> geoip_db;
  std::optional<std::string> acme_webroot;
};

// The whole file. `secret` and `database_url` are older keys: read, checked, never used.
struct Config {
  ProxyConfig proxy;
  LoggingConfig logging;
  std::optional<std::string> secret;
  std::optional<std::string> database_url;
};

// Maps TOML text onto Config. On failure returns the fault description (line, column, the quoted
// line, and the field and record at fault), without the "Cannot parse" prefix.
util::Result<Config> parse(std::string_view text);

// Reads and maps the file at `path` and logs the warnings for older keys. On failure returns the
// complete message: "Cannot read config file '{}': {}" or "Cannot parse config file '{}': {}".
util::Result<Config> try_load(const std::string& path);

// try_load, but a failure writes its message to standard error and ends the process with status 101.
Config load(const std::string& path);

// DATABASE_URL when it is set, valid UTF-8 and not blank (returned exactly as set, surrounding blanks
// included); otherwise "sqlite://morvane.db". Reads the environment at every call.
std::string database_url();

}  // namespace config
