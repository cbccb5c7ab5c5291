// Server TLS configurations: the proxy listeners' (certificate chosen by SNI from CERTS) and the
// management interface's (one fixed certificate). Built when a listener is bound; never changed.
#pragma once

#include <memory>
#include <string_view>

#include "tls/suites.hpp"
#include "util/result.hpp"

struct ssl_ctx_st;

namespace tls {

// A finished server configuration (an OpenSSL SSL_CTX), shared by every connection of a listener
// and freed with its last holder.
using ServerConfig = std::shared_ptr<ssl_ctx_st>;

// The configuration of a proxy listener: the profile's versions, the selection's suites, groups
// X25519, P-256, P-384, no client certificates, no ALPN, and the certificate of each handshake
// looked up by SNI name in CERTS (no SNI or an unknown name ends the handshake with an alert).
// A selection with no suite of the enabled versions (Modern without a TLS 1.3 suite) is unusable:
// it is logged as "Stored TLS cipher list is unusable ({}); offering all supported suites" and all
// nine suites are used. Fails only when OpenSSL cannot build a context.
util::Result<ServerConfig> server_config(TlsProfile profile, const SuiteSelection& selection);

// The configuration of the management interface: as server_config, but always presenting the
// given chain and key. Refusals: those of parse_pem unchanged, and "TLS configuration: {}" when the
// key cannot sign for Morvane or OpenSSL refuses the pair.
util::Result<ServerConfig> single_cert_config(TlsProfile profile, const SuiteSelection& selection,
                                              std::string_view cert_pem, std::string_view key_pem);

}  // namespace tls
