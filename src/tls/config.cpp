/*
 * Builds OpenSSL server contexts for the two kinds of listener. base_builder turns a profile and a
 * suite selection into protocol bounds, TLS 1.3 ciphersuites, a TLS 1.2 cipher list and fixed
 * key-exchange groups, and falls back to every supported suite when the selection cannot work.
 * server_config then installs servername_cb, which picks each handshake's certificate from CERTS.
 * single_cert_config instead checks one PEM pair and binds it to the context for good.
 */
#include "tls/config.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "logging/diag.hpp"
#include "tls/certs.hpp"
#include "tls/openssl_util.hpp"
#include "tls/pem.hpp"

namespace tls {
namespace {

constexpr std::string_view kTarget = "morvane::tls";

// The common half of both configurations: versions, suites, groups, no client certificates.
util::Result<ServerConfig> base_builder(TlsProfile profile, const SuiteSelection& wanted) {
  // Copied because the selection may be replaced by the full list below.
  SuiteSelection selection = wanted;
  bool usable = false;
  // The selection is usable when it has any TLS 1.3 suite, or any suite at all under Compatible.
  // An empty selection is never usable and so also falls back.
  for (Suite s : selection) usable = usable || is_tls13(s) || profile == TlsProfile::Compatible;
  if (!usable) {
    diag::warn(kTarget, "Stored TLS cipher list is unusable (the modern profile needs a TLS 1.3 suite); "
                        "offering all supported suites");
    selection = all_suites();
  }
  std::string v13, v12;
  for (Suite s : selection) {
    // Each suite goes to its version's colon-joined list of OpenSSL names: TLS 1.3 names go to
    // set_ciphersuites, and the others go to the TLS 1.2 cipher list.
    std::string& list = is_tls13(s) ? v13 : v12;
    if (!list.empty()) list += ':';
    list += openssl_name(s);
  }

  // From here the context is owned by a shared_ptr with SSL_CTX_free as its deleter, so every
  // early return frees it.
  ServerConfig ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return util::err("TLS configuration: " + detail::openssl_error("cannot create a context"));
  // A version stays off when the selection gives it nothing to negotiate: OpenSSL refuses every
  // handshake when TLS 1.3 is on without a TLS 1.3 suite.
  bool tls12 = profile == TlsProfile::Compatible && !v12.empty();
  bool tls13 = !v13.empty();
  // Examples: Modern with TLS 1.3 suites gives 1.3 to 1.3; Compatible with only TLS 1.2 suites
  // gives 1.2 to 1.2; Compatible with both gives 1.2 to 1.3. An empty v13 leaves no TLS 1.3 suite,
  // and the maximum version is then 1.2.
  if (SSL_CTX_set_min_proto_version(ctx.get(), tls12 ? TLS1_2_VERSION : TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), tls13 ? TLS1_3_VERSION : TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx.get(), v13.c_str()) != 1 ||
      (tls12 && SSL_CTX_set_cipher_list(ctx.get(), v12.c_str()) != 1) ||
      SSL_CTX_set1_groups_list(ctx.get(), "X25519:P-256:P-384") != 1) {
    return util::err("TLS configuration: " + detail::openssl_error("cannot apply the profile"));
  }
  // Clients are never asked for a certificate.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

// Picks the handshake's certificate from CERTS by SNI name; no name or an unknown one is fatal.
int servername_cb(SSL* ssl, int* alert, void*) {
  // This is null when the client sent no SNI host name.
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::optional<std::string_view> sni;
  if (name) sni = std::string_view(name);
  auto ck = SniResolver{}.resolve(sni);
  if (!ck) {
    *alert = name ? SSL_AD_UNRECOGNIZED_NAME : SSL_AD_HANDSHAKE_FAILURE;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  // Sets the certificate, key and extra chain on this connection only; the final 1 lets them
  // replace anything already set.
  if (SSL_use_cert_and_key(ssl, ck->leaf(), ck->key(), ck->extra_chain(), 1) != 1) {
    // Called only to empty OpenSSL's error queue; its text is discarded.
    detail::openssl_error("");
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

util::Result<ServerConfig> server_config(TlsProfile profile, const SuiteSelection& selection) {
  auto ctx = base_builder(profile, selection);
  if (!ctx) return ctx;
  SSL_CTX_set_tlsext_servername_callback(ctx->get(), servername_cb);
  return ctx;
}

util::Result<ServerConfig> single_cert_config(TlsProfile profile, const SuiteSelection& selection,
                                              std::string_view cert_pem, std::string_view key_pem) {
  // parse_pem runs first so its refusals come back unprefixed; certified_key parses again, but
  // only its own refusals get the "TLS configuration: " prefix.
  auto parsed = parse_pem(cert_pem, key_pem);
  if (!parsed) return util::err(parsed.error());
  auto ck = certified_key(cert_pem, key_pem);
  if (!ck) return util::err("TLS configuration: " + ck.error());
  auto ctx = base_builder(profile, selection);
  if (!ctx) return ctx;
  const CertifiedKey& k = **ck;
  // check_private_key confirms that the key matches the leaf.
  if (SSL_CTX_use_cert_and_key(ctx->get(), k.leaf(), k.key(), k.extra_chain(), 1) != 1 ||
      SSL_CTX_check_private_key(ctx->get()) != 1) {
    return util::err("TLS configuration: " + detail::openssl_error("the certificate and key were refused"));
  }
  return ctx;
}

}  // namespace tls
