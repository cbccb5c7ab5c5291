/*
 * Reads every enabled site's host names with their certificate columns, settles which site owns
 * each name through sni_owners, loads the owners' certificates and publishes the result in the
 * process-wide CERTS slot. reload runs the query on the database pool, runs build_map on a
 * blocking thread and then swaps the new map in under the write lock. Handshakes call
 * SniResolver::resolve, which lower-cases the SNI name and reads CERTS under a read lock. A failed
 * query leaves the previous map in place.
 */
#include "tls/certs.hpp"

#include <mutex>

#include "logging/diag.hpp"
#include "tls/owners.hpp"
#include "tls/text.hpp"
#include "util/blocking.hpp"

namespace tls {

// Holds a null map until the first replace, so find returns null and snapshot returns an empty
// map.
CertSlot CERTS;

namespace {

constexpr std::string_view kTarget = "morvane::tls";

// Every name of every enabled site, owners decided here rather than in SQL so the rule stays the
// site table's. Rows of sites without HTTPS are read too: they still own their names.
constexpr std::string_view kRowsQuery = R"(SELECT s.id, s.server_name, c.name, c.cert_pem, c.key_pem,
       (s.tls_port IS NOT NULL AND c.id IS NOT NULL)
FROM sites s LEFT JOIN certs c ON c.id = s.cert_id
WHERE s.enabled = 1
UNION ALL
SELECT s.id, a.name, c.name, c.cert_pem, c.key_pem,
       (s.tls_port IS NOT NULL AND c.id IS NOT NULL)
FROM site_aliases a JOIN sites s ON s.id = a.site_id LEFT JOIN certs c ON c.id = s.cert_id
WHERE s.enabled = 1)";

// Columns follow kRowsQuery in order. The certificate columns come back null through the LEFT JOIN
// when a site has no certificate row, and the last column is the HTTPS flag as 0 or 1.
std::vector<CertRow> read_rows(db::Connection& c) {
  std::vector<CertRow> rows;
  auto st = c.prepare(kRowsQuery);
  while (st.step()) {
    CertRow r;
    r.site_id = st.i64(0);
    r.server_name = st.text(1);
    r.cert_name = st.opt_text(2);
    r.cert_pem = st.opt_text(3);
    r.key_pem = st.opt_text(4);
    r.serves_tls = st.i64(5) != 0;
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace

// Expects a key that is already lower-cased. The returned shared reference keeps the key alive
// even if replace swaps the map right after the lock is released.
std::shared_ptr<const CertifiedKey> CertSlot::find(const std::string& name) const {
  std::shared_lock lock(m_);
  if (!map_) return nullptr;
  auto it = map_->find(name);
  return it == map_->end() ? nullptr : it->second;
}

// The empty map is built outside the lock and is not stored, so callers never see null even before
// any reload.
std::shared_ptr<const CertMap> CertSlot::snapshot() const {
  {
    std::shared_lock lock(m_);
    if (map_) return map_;
  }
  return std::make_shared<const CertMap>();
}

// Readers still holding the old map or one of its keys keep it alive; it is freed with the last
// reference.
void CertSlot::replace(std::shared_ptr<const CertMap> map) {
  std::unique_lock lock(m_);
  map_ = std::move(map);
}

CertMap build_map(const std::vector<CertRow>& rows) {
  std::vector<NameClaim> claims;
  claims.reserve(rows.size());
  for (const auto& r : rows) claims.push_back({r.site_id, r.server_name});
  // Ownership is decided over all rows, including sites without HTTPS, so such a site still keeps
  // other sites from presenting a certificate for its names.
  auto owners = sni_owners(claims);

  CertMap map;
  // Aliases share their site's certificate: read each certificate once.
  std::unordered_map<std::string, util::Result<std::shared_ptr<const CertifiedKey>>> loaded;
  for (const auto& r : rows) {
    auto key = text::lower(r.server_name);
    auto owner = owners.find(key);
    // For example, if sites 3 and 7 both claim example.org, only site 3's row passes; it then
    // passes only if site 3 also serves TLS.
    if (owner == owners.end() || owner->second != r.site_id || !r.serves_tls) continue;
    std::string cert = r.cert_name.value_or("");
    if (!r.cert_pem || !r.key_pem) {
      diag::warn(kTarget, "TLS: certificate has no PEM content \xE2\x80\x94 site will not serve HTTPS",
                 {{"site", r.server_name}, {"cert", cert}});
      continue;
    }
    auto it = loaded.find(cert);
    // The certificate's name is the cache key, so rows naming the same certificate load it once.
    // Failed results are cached too, and each affected row still logs its own warning.
    if (it == loaded.end()) it = loaded.emplace(cert, certified_key(*r.cert_pem, *r.key_pem)).first;
    const auto& ck = it->second;
    if (!ck) {
      diag::warn(kTarget,
                 "TLS: certificate could not be loaded (" + ck.error() +
                     ") \xE2\x80\x94 site will not serve HTTPS",
                 {{"site", r.server_name}, {"cert", cert}});
      continue;
    }
    map[key] = *ck;
  }
  return map;
}

boost::asio::awaitable<ReloadResult> reload(db::PoolPtr pool) {
  std::vector<CertRow> rows;
  std::optional<error::AppError> failure;
  try {
    // A db::Error becomes an AppError, and the coroutine returns before anything is built, so
    // CERTS keeps its previous map.
    rows = co_await pool->run([](db::Connection& c) { return read_rows(c); });
  } catch (const db::Error& e) {
    failure = error::AppError(e);
  }
  if (failure) co_return ReloadResult{std::nullopt, std::move(failure)};
  // Named, not a temporary: GCC 12 destroys capturing temporaries in a co_await twice.
  auto build = [rows = std::move(rows)] { return std::make_shared<const CertMap>(build_map(rows)); };
  // PEM decoding and OpenSSL checks block, so the build runs through blocking::run; the rows are
  // moved into the lambda rather than copied.
  auto map = co_await blocking::run(std::move(build));
  // Counts map entries, which are host names; the count is logged under the field sites.
  std::size_t n = map->size();
  CERTS.replace(std::move(map));
  diag::info(kTarget, "TLS: certificate map reloaded", {{"sites", n}});
  co_return ReloadResult{n, std::nullopt};
}

// Lower-casing lets a handshake for EXAMPLE.org find the entry stored under example.org.
std::shared_ptr<const CertifiedKey> SniResolver::resolve(std::optional<std::string_view> server_name) const {
  if (!server_name) return nullptr;
  return CERTS.find(text::lower(*server_name));
}

}  // namespace tls
