/*
 * Maps each Suite to its settings name and its OpenSSL name through one table, and reads the
 * profile and cipher settings texts. The table's row order must match the enum's declaration
 * order: info indexes the table by enum value, is_tls13 counts its first three rows, and
 * parse_suites sorts the chosen suites by enum value to put them in table order. parse_suites
 * upper-cases each piece with the Unicode-aware helper before an ASCII comparison, and gathers
 * every unknown name so that one refusal lists them all.
 */
#include "tls/suites.hpp"

#include <algorithm>
#include <array>
#include <strings.h>

#include "tls/text.hpp"

namespace tls {
namespace {

struct SuiteInfo {
  Suite suite;
  std::string_view name;
  std::string_view openssl;
};

// The one mapping between Morvane's suite names and OpenSSL's; the order is the offer order.
constexpr std::array<SuiteInfo, 9> kSuites{{
    {Suite::Tls13Aes256GcmSha384, "TLS13_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
    {Suite::Tls13Aes128GcmSha256, "TLS13_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
    {Suite::Tls13Chacha20Poly1305Sha256, "TLS13_CHACHA20_POLY1305_SHA256",
     "TLS_CHACHA20_POLY1305_SHA256"},
    {Suite::EcdheEcdsaAes256GcmSha384, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
     "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {Suite::EcdheEcdsaAes128GcmSha256, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
     "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {Suite::EcdheEcdsaChacha20Poly1305Sha256, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
     "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {Suite::EcdheRsaAes256GcmSha384, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
     "ECDHE-RSA-AES256-GCM-SHA384"},
    {Suite::EcdheRsaAes128GcmSha256, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
     "ECDHE-RSA-AES128-GCM-SHA256"},
    {Suite::EcdheRsaChacha20Poly1305Sha256, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
     "ECDHE-RSA-CHACHA20-POLY1305"},
}};

// Indexes by enum value with no bounds check, so a Suite added to the enum needs its row at the
// same position here.
const SuiteInfo& info(Suite s) { return kSuites[static_cast<size_t>(s)]; }

// Compares ASCII letters without regard to case; every byte outside 'a'..'z' must match exactly,
// so non-ASCII text only matches itself.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace

TlsProfile TlsProfile::from_setting(std::string_view t) {
  return text::lower(text::trim(t)) == "modern" ? TlsProfile(Modern) : TlsProfile(Compatible);
}

std::string_view suite_name(Suite s) { return info(s).name; }
std::string_view openssl_name(Suite s) { return info(s).openssl; }
// Holds only while the three TLS 1.3 rows stay first in the table and in the enum.
bool is_tls13(Suite s) { return static_cast<size_t>(s) < 3; }

const SuiteSelection& all_suites() {
  static const SuiteSelection all = [] {
    SuiteSelection v;
    for (const auto& i : kSuites) v.push_back(i.suite);
    return v;
  }();
  return all;
}

std::string all_suite_names() {
  std::string out;
  for (const auto& i : kSuites) {
    if (!out.empty()) out += ' ';
    out += i.name;
  }
  return out;
}

util::Result<SuiteSelection> parse_suites(std::string_view t) {
  auto pieces = text::split_list(t);
  // Text that is empty or holds only commas and white space selects every suite rather than none.
  if (pieces.empty()) return all_suites();
  SuiteSelection chosen;
  std::vector<std::string> unknown;
  for (const auto& raw : pieces) {
    auto piece = text::upper(raw);
    auto it = std::find_if(kSuites.begin(), kSuites.end(),
                           [&](const SuiteInfo& i) { return ascii_iequal(i.name, piece); });
    if (it == kSuites.end()) {
      unknown.push_back(piece);
    } else if (std::find(chosen.begin(), chosen.end(), it->suite) == chosen.end()) {
      chosen.push_back(it->suite);
    }
  }
  if (!unknown.empty()) {
    std::string names;
    for (const auto& u : unknown) {
      if (!names.empty()) names += ", ";
      names += u;
    }
    return util::err("not supported by this build: " + names + ". Available: " + all_suite_names());
  }
  // Sorting by enum value restores table order whatever order the names came in, e.g. the RSA then
  // the TLS 1.3 name gives the TLS 1.3 suite first.
  std::stable_sort(chosen.begin(), chosen.end());
  return chosen;
}

}  // namespace tls
