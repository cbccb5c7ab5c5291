// Settings that the start-up reads through the Settings page's own readers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "db/db.hpp"
#include "tls/suites.hpp"

namespace routes::settings {

// `management_cert` without surrounding white space, or "morvane" when unset, unreadable or blank.
boost::asio::awaitable<std::string> get_management_cert(db::PoolPtr pool);

// The cipher suites of `tls_ciphers` (unset or unreadable: every suite). A list that names any suite
// this build does not support gives every suite, with the warning "Stored TLS cipher list is
// unusable ({}); offering all supported suites". Never fails.
boost::asio::awaitable<tls::SuiteSelection> get_tls_ciphers(db::PoolPtr pool);

// The syslog collector address from `syslog_enabled`, `syslog_host` and `syslog_port`: none unless
// enabled is "1" and the host is not blank; port 514 unless a 16-bit number is stored; "[host]:port"
// for an IPv6 host, else "host:port".
boost::asio::awaitable<std::optional<std::string>> syslog_target(db::PoolPtr pool);

}  // namespace routes::settings
