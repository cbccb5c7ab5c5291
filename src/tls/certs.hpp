// The SNI certificate map: host name -> certificate of the site that owns the name, rebuilt from
// the database by `reload` and read by every proxy handshake.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/db.hpp"
#include "error/app_error.hpp"
#include "tls/pem.hpp"
#include "util/result.hpp"

namespace tls {

// Lower-cased host name -> certified key. Immutable once built.
using CertMap = std::unordered_map<std::string, std::shared_ptr<const CertifiedKey>>;

// The process-wide slot for the current map. Readers copy one shared reference under a read lock;
// `reload` swaps the whole map under the write lock. Not copyable.
class CertSlot {
 public:
  CertSlot() = default;
  CertSlot(const CertSlot&) = delete;
  CertSlot& operator=(const CertSlot&) = delete;

  // The certified key for an already lower-cased name, or null.
  std::shared_ptr<const CertifiedKey> find(const std::string& name) const;
  // The whole current map (never null; empty before the first reload).
  std::shared_ptr<const CertMap> snapshot() const;
  // Puts `map` in place of the current one.
  void replace(std::shared_ptr<const CertMap> map);

 private:
  mutable std::shared_mutex m_;
  std::shared_ptr<const CertMap> map_;
};

// The one map of the process, empty until the first reload.
extern CertSlot CERTS;

// One host name of an enabled site, with the site's certificate columns.
struct CertRow {
  std::int64_t site_id = 0;
  std::string server_name;  // the site's server name or one of its aliases, as stored
  std::optional<std::string> cert_name;
  std::optional<std::string> cert_pem;
  std::optional<std::string> key_pem;
  bool serves_tls = false;  // the site has an HTTPS port and a certificate row
};

// Builds a map from rows: each lower-cased name goes to the certificate of its owner (sni_owners);
// rows of sites that lose a name are left out, as are names whose owner serves no HTTPS. Unusable
// certificates are left out with one warning per row. Blocking (PEM work); call off I/O threads.
CertMap build_map(const std::vector<CertRow>& rows);

// The result of a reload: the number of names in the new map, or the database failure.
struct ReloadResult {
  std::optional<std::size_t> names;      // set on success
  std::optional<error::AppError> error;  // set on failure
  explicit operator bool() const { return names.has_value(); }
};

// Reads every enabled site's names and certificate, builds a new map off the I/O threads and swaps
// it in whole. Returns the number of names in the new map, or an AppError of kind Db ("Database
// error: {}") when the query fails; the map then stays as it was. Callers log a failure and go on.
// Logs "TLS: certificate map reloaded" with field `sites`.
boost::asio::awaitable<ReloadResult> reload(db::PoolPtr pool);

// The certificate source of proxy listeners: it holds nothing itself and reads CERTS per handshake.
class SniResolver {
 public:
  // The certificate for the client's SNI name (any case), or null when there is no SNI name or
  // the name is not in the map.
  std::shared_ptr<const CertifiedKey> resolve(std::optional<std::string_view> server_name) const;
  // Debug form.
  std::string_view debug_name() const { return "SniResolver"; }
};

}  // namespace tls
