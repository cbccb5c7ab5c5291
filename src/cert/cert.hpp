// The management interface's certificate: the one named in the setting `management_cert`, or the
// self-signed default "morvane", generated and stored when the database holds none.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "db/db.hpp"
#include "util/result.hpp"

namespace cert {

// Name (and domain) of the self-signed default certificate.
inline constexpr const char* kDefaultName = "morvane";

// A freshly generated certificate, its texts named after the `certs` columns they fill.
struct Generated {
  std::string cert_pem;    // PEM
  std::string key_pem;     // PKCS #8 PEM
  std::string not_before;  // "YYYY-MM-DD", UTC
  std::string not_after;   // "YYYY-MM-DD", UTC, 3650 days later
};

// The two PEM columns of one `certs` row, each possibly NULL.
struct StoredPem {
  std::optional<std::string> cert_pem;
  std::optional<std::string> key_pem;
};

// Both PEM texts of a certificate that can be served.
struct PemTexts {
  std::string cert_pem;
  std::string key_pem;
};

// The certificate the management interface serves: its name and PEM texts as stored.
struct ManagementChoice {
  std::string name;
  std::string cert_pem;
  std::string key_pem;
};

// A new self-signed ECDSA P-256 certificate: subject CN "morvane", O "Morvane"; names DNS morvane,
// DNS localhost, IP 127.0.0.1, IP ::1; valid from now (util::now) for 3650 days. Errors:
// "key generation failed: {}" or "certificate generation failed: {}". Blocking (key generation).
util::Result<Generated> generate();

// The PEM columns of the certificate called `name`; nullopt when no row has that name; a database
// error as "Database error: {}".
boost::asio::awaitable<util::Result<std::optional<StoredPem>>> load_named(db::PoolPtr pool, std::string name);

// The default certificate's PEM texts: the stored "morvane" row when both texts are non-empty,
// otherwise a newly generated one, stored (a row lacking a PEM text gets the new pair) and logged
// at info level. Database and generator errors are passed up.
boost::asio::awaitable<util::Result<PemTexts>> ensure_default(db::PoolPtr pool);

// The management choice: the certificate named by `management_cert` (trimmed) when it exists and
// passes tls::validate_pem, else the default certificate, with an error line naming the fallback.
// Database and generator errors are passed up.
boost::asio::awaitable<util::Result<ManagementChoice>> resolve_management(db::PoolPtr pool);

}  // namespace cert
