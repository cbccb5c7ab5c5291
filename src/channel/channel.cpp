/*
 * Implements the shared channel helpers with plain byte loops and OpenSSL's one-shot EVP digest:
 * sha256_hex hashes the data and passes the raw digest bytes to to_hex, while safe_relative and
 * short_digest only inspect or slice their text.
 */
#include "channel/channel.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace channel {

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // Example: byte 0xA7 gives kDigits[10] = 'a' and then kDigits[7] = '7', so "a7".
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

bool safe_relative(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == '/';
    if (!ok) return false;
  }
  // Walks the components between slashes, so "a//b" (empty middle part), "a/" (empty last part)
  // and "x/../y" are all rejected.
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string short_digest(std::string_view digest) { return std::string(digest.substr(0, 12)); }

}  // namespace channel
