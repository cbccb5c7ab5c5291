/*
 * Provides the management interface's TLS certificate and key. generate builds a self-signed
 * certificate in memory with OpenSSL and returns its PEM texts and UTC validity dates. load_named
 * reads one `certs` row through the pool, and ensure_default returns the stored default row or
 * else generates, stores and logs a new one. resolve_management picks the certificate named by the
 * `management_cert` setting, falling back to the default with an error log when that row is
 * missing, blank or fails validation. Generation runs through blocking::run rather than on the
 * coroutine's thread.
 */
#include "cert/cert.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "logging/diag.hpp"
#include "settings/settings.hpp"
#include "tls/openssl_util.hpp"
#include "tls/pem.hpp"
#include "tls/text.hpp"
#include "util/blocking.hpp"
#include "util/clock.hpp"

namespace cert {
namespace {

constexpr std::string_view kTarget = "morvane::cert";

// Gives a UTC calendar date; "YYYY-MM-DD" is 10 characters plus the terminator, which fits the
// 16-byte buffer.
std::string date_text(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Copies what was written to a memory BIO, using the length it reports rather than a terminator.
std::string bio_text(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

// True for a missing text or one holding only white space.
bool blank(const std::optional<std::string>& s) { return !s || tls::text::trim(*s).empty(); }

}  // namespace

util::Result<Generated> generate() {
  using std::chrono::system_clock;
  std::time_t from = system_clock::to_time_t(util::now());
  // 3650 days of 86,400 seconds each, so 315,360,000 seconds after from.
  std::time_t until = from + 3650LL * 24 * 60 * 60;

  // A unique_ptr with the matching free function releases the key on every return path, as the
  // holders below do for the certificate, serial and BIOs.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return util::err("key generation failed: " + tls::detail::openssl_error("no key"));

  auto fail = [](const char* what) {
    return util::err(std::string("certificate generation failed: ") + tls::detail::openssl_error(what));
  };
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  // Version value 2 stands for X.509 v3, which extensions such as subject alternative names
  // require.
  if (!x || X509_set_version(x.get(), 2) != 1) return fail("cannot start a certificate");

  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail("no random serial");
  serial[0] &= 0x7F;  // keep the serial positive
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()))) return fail("cannot set the serial");

  X509_NAME* subject = X509_get_subject_name(x.get());
  const auto* cn = reinterpret_cast<const unsigned char*>("morvane");
  const auto* org = reinterpret_cast<const unsigned char*>("Morvane");
  // A length of -1 lets OpenSSL take the string length. The same name is also set as issuer, which
  // makes the certificate self-issued.
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8, cn, -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_NID(subject, NID_organizationName, MBSTRING_UTF8, org, -1, -1, 0) != 1 ||
      X509_set_issuer_name(x.get(), subject) != 1) {
    return fail("cannot set the subject");
  }
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), from) || !ASN1_TIME_set(X509_getm_notAfter(x.get()), until)) {
    return fail("cannot set the validity");
  }
  if (X509_set_pubkey(x.get(), key.get()) != 1) return fail("cannot set the public key");

  // The context names this certificate as both issuer and subject, with no config database, so the
  // SAN list is parsed from the literal text alone.
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
  // A non-const array, because the conf call takes a mutable char pointer.
  char san[] = "DNS:morvane,DNS:localhost,IP:127.0.0.1,IP:::1";
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san);
  if (!ext) return fail("cannot build the subject alternative names");
  int added = X509_add_ext(x.get(), ext, -1);
  // Freed whether or not adding succeeded; the result is checked afterwards.
  X509_EXTENSION_free(ext);
  if (added != 1) return fail("cannot add the subject alternative names");

  // Signed with its own key over SHA-256. The call returns the signature size, so zero or less
  // means failure.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return fail("signing failed");

  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new(BIO_s_mem()), BIO_free);
  // With no cipher and no password, the key PEM is written unencrypted.
  if (!cb || !kb || PEM_write_bio_X509(cb.get(), x.get()) != 1 ||
      PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("cannot write PEM");
  }
  // The dates come from the same from and until put into the certificate.
  return Generated{bio_text(cb.get()), bio_text(kb.get()), date_text(from), date_text(until)};
}

boost::asio::awaitable<util::Result<std::optional<StoredPem>>> load_named(db::PoolPtr pool, std::string name) {
  // Lambdas with captures are named locals: GCC 12 destroys capturing temporaries in a co_await twice.
  auto read = [name](db::Connection& c) -> std::optional<StoredPem> {
    // Only the first row is read, and NULL columns become nullopt.
    auto st = c.prepare("SELECT cert_pem, key_pem FROM certs WHERE name = ?");
    st.bind(1, name);
    if (!st.step()) return std::nullopt;
    return StoredPem{st.opt_text(0), st.opt_text(1)};
  };
  // The query runs on a pool connection. A failure there is returned with the prefix, and a
  // missing row comes back as an empty optional.
  auto r = co_await pool->try_run(std::move(read));
  if (!r) co_return util::err("Database error: " + r.error());
  co_return std::move(*r);
}

boost::asio::awaitable<util::Result<PemTexts>> ensure_default(db::PoolPtr pool) {
  auto stored = co_await load_named(pool, kDefaultName);
  if (!stored) co_return util::err(stored.error());
  bool exists = stored->has_value();
  if (exists) {
    const auto& row = **stored;
    // Both texts must be present and non-empty, or a new pair replaces them. Unlike a chosen
    // certificate, the stored default is not run through validate_pem.
    if (row.cert_pem && !row.cert_pem->empty() && row.key_pem && !row.key_pem->empty()) {
      co_return PemTexts{*row.cert_pem, *row.key_pem};
    }
  }
  // Key creation blocks, so generation runs through blocking::run.
  auto made = co_await blocking::run([] { return generate(); });
  if (!made) co_return util::err(made.error());
  Generated g = std::move(*made);
  // A default row that lost a PEM text is refilled: its name is taken, so inserting would fail.
  auto store = [g, exists](db::Connection& c) {
    if (exists) {
      c.execute("UPDATE certs SET domain = ?, not_before = ?, not_after = ?, cert_pem = ?, key_pem = ? "
                "WHERE name = ?",
                kDefaultName, g.not_before, g.not_after, g.cert_pem, g.key_pem, kDefaultName);
    } else {
      c.execute("INSERT INTO certs (name, domain, not_before, not_after, cert_pem, key_pem)\n"
                "VALUES (?, ?, ?, ?, ?, ?)",
                kDefaultName, kDefaultName, g.not_before, g.not_after, g.cert_pem, g.key_pem);
    }
  };
  // On a database failure nothing is logged and the new certificate is discarded.
  auto w = co_await pool->try_run(std::move(store));
  if (!w) co_return util::err("Database error: " + w.error());
  diag::info(kTarget,
             fmt::format("Generated the default self-signed certificate '{}' for the management interface "
                         "\xE2\x80\x94 replace it with your own under Certificates",
                         kDefaultName));
  co_return PemTexts{std::move(g.cert_pem), std::move(g.key_pem)};
}

boost::asio::awaitable<util::Result<ManagementChoice>> resolve_management(db::PoolPtr pool) {
  auto setting = co_await settings::get(pool, "management_cert");
  // A missing setting, or one holding only white space, selects the default.
  std::string wanted = setting ? tls::text::trim(*setting) : std::string();
  if (wanted.empty()) wanted = kDefaultName;

  if (wanted != kDefaultName) {
    auto stored = co_await load_named(pool, wanted);
    if (!stored) co_return util::err(stored.error());
    // A missing row or a blank text is logged, and control falls through to the default.
    if (!stored->has_value() || blank((*stored)->cert_pem) || blank((*stored)->key_pem)) {
      diag::error(kTarget, fmt::format("The certificate '{}' chosen for the management interface no longer "
                                       "exists. Falling back to '{}' \xE2\x80\x94 re-select one under Settings.",
                                       wanted, kDefaultName));
    } else {
      const StoredPem& row = **stored;
      // The chosen row is served only when it passes; otherwise the validation error text goes
      // into the log line.
      auto ok = tls::validate_pem(*row.cert_pem, *row.key_pem);
      if (ok) co_return ManagementChoice{wanted, *row.cert_pem, *row.key_pem};
      diag::error(kTarget, fmt::format("The certificate '{}' chosen for the management interface cannot serve "
                                       "TLS ({}). Falling back to '{}' \xE2\x80\x94 fix or re-select it under "
                                       "Settings.",
                                       wanted, ok.error(), kDefaultName));
    }
  }
  // Reached for the default choice and for every fallback. A failure here is returned as the error
  // and nothing is served.
  auto def = co_await ensure_default(pool);
  if (!def) co_return util::err(def.error());
  co_return ManagementChoice{kDefaultName, std::move(def->cert_pem), std::move(def->key_pem)};
}

}  // namespace cert
