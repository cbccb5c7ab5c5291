// The rule channel's trust anchor, cache root and on/off switch, shared by every update channel.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>

#include "db/db.hpp"

namespace rules_update {

// The armoured public key to verify manifests and bundles with: the text of "rules/key.gpg" when that
// file can be read (logging a warning each time), otherwise the key built into the program.
std::string trusted_key();

// The key built into the program: Morvane's release signing key.
std::string_view builtin_key();

// The directory "rules-cache" beside the database file named by DATABASE_URL; never created here.
std::filesystem::path cache_dir();

// Whether the automatic channel checks are on: the setting `rule_update_check`, trimmed and
// lower-cased; "0", "no", "off" and "false" mean off, anything else (or no readable row) means on.
boost::asio::awaitable<bool> enabled(db::PoolPtr pool);

}  // namespace rules_update
