/*
 * Keeps pending picture-code challenges in a map under one mutex, and signs clearance cookies.
 * issue draws a picture without the lock, then stores its normalized answer, destination and
 * subject under a random id with an expiry from the store's clock. verify consumes an entry only
 * when every check passes, while dest_of and answer_of only read. Clearance values are
 * "expiry.signature", an HMAC over the subject and a wall-clock expiry, so check_clearance needs
 * only the key. Drawn answers and typed answers both pass through normalize_answer, so they
 * compare as equal text.
 */
#include "challenge/challenge.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <vector>

#include "challenge/picture.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"

namespace challenge {
namespace {

Instant steady_now() { return std::chrono::steady_clock::now(); }

// The character at `i` (advancing past it); U+FFFD for a byte that starts no well-formed sequence.
char32_t next_code_point(std::string_view s, size_t& i) {
  bool ok = true;
  char32_t c = util::utf8::next(s, i, &ok);
  return ok ? c : 0xFFFD;
}

// The full upper-case mapping of the code points whose upper case is ASCII; others unchanged.
void append_upper(std::string& out, char32_t c) {
  // ASCII a to z map by subtracting 32: 'q' (0x71) gives 'Q' (0x51).
  if (c >= 'a' && c <= 'z') {
    out += static_cast<char>(c - 32);
    return;
  }
  // These code points upper-case to ASCII, some to several letters: U+FB03 gives "FFI". Every
  // other character, ASCII upper case and digits included, is appended as it is.
  switch (c) {
    case 0x0131: out += 'I'; return;    // dotless i
    case 0x017F: out += 'S'; return;    // long s
    case 0xFB00: out += "FF"; return;
    case 0xFB01: out += "FI"; return;
    case 0xFB02: out += "FL"; return;
    case 0xFB03: out += "FFI"; return;
    case 0xFB04: out += "FFL"; return;
    case 0xFB05:
    case 0xFB06: out += "ST"; return;
    default: util::utf8::append(out, c);
  }
}

std::string random_id() {
  std::array<unsigned char, 16> bytes{};
  // The exception leaves issue without storing anything.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("no random bytes");
  // 16 bytes give 32 lower-case hex characters.
  return hex(bytes);
}

uint64_t wall_seconds() {
  auto since = util::now().time_since_epoch();
  // A clock reading before the epoch counts as second zero.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

ChallengeStore::ChallengeStore() : clock_(steady_now) {}
// An empty clock function falls back to the steady clock.
ChallengeStore::ChallengeStore(std::function<Instant()> clock, size_t capacity)
    : clock_(clock ? std::move(clock) : steady_now), capacity_(capacity) {}

std::optional<Issued> ChallengeStore::issue(std::string_view dest, std::string_view subject) {
  {
    std::lock_guard lock(m_);
    // Expired entries are purged only once the store is full; until then they stay and count in
    // size().
    if (pending_.size() >= capacity_) {
      const Instant now = clock_();
      std::erase_if(pending_, [&](const auto& kv) { return kv.second.expires <= now; });
      if (pending_.size() >= capacity_) return std::nullopt;
    }
  }
  // Drawn without the lock: a slow picture never holds up other answer checks.
  PictureCode code = make_picture(Difficulty::Medium);
  Issued out;
  out.image = "data:image/png;base64," + base64(code.png);
  out.id = random_id();
  Pending p;
  // The stored answer is the text actually drawn, normalized the same way typed answers are.
  p.answer = normalize_answer(code.text);
  p.dest = std::string(dest);
  p.subject = std::string(subject);
  std::lock_guard lock(m_);
  // The life is counted from insertion, after the picture has been drawn.
  p.expires = clock_() + PENDING_LIFE;
  // If an id repeats, the newer challenge replaces the older one.
  pending_.insert_or_assign(out.id, std::move(p));
  return out;
}

std::optional<std::string> ChallengeStore::verify(std::string_view id, std::string_view answer,
                                                  std::string_view subject) {
  // Normalized before locking, which keeps the locked section short.
  std::string typed = normalize_answer(answer);
  std::lock_guard lock(m_);
  auto it = pending_.find(std::string(id));
  if (it == pending_.end()) return std::nullopt;
  // An expired entry is refused but stays in place until a purge in issue removes it.
  if (clock_() >= it->second.expires) return std::nullopt;
  if (it->second.subject != subject) return std::nullopt;
  if (typed != it->second.answer) return std::nullopt;
  // Only a full match removes the entry; a wrong answer or subject, or an expired entry, leaves it
  // as it was.
  std::string dest = std::move(it->second.dest);
  pending_.erase(it);
  return dest;
}

std::optional<std::string> ChallengeStore::dest_of(std::string_view id) const {
  std::lock_guard lock(m_);
  auto it = pending_.find(std::string(id));
  if (it == pending_.end() || clock_() >= it->second.expires) return std::nullopt;
  return it->second.dest;
}

std::optional<std::string> ChallengeStore::answer_of(std::string_view id) const {
  std::lock_guard lock(m_);
  auto it = pending_.find(std::string(id));
  if (it == pending_.end()) return std::nullopt;
  return it->second.answer;
}

size_t ChallengeStore::size() const {
  std::lock_guard lock(m_);
  return pending_.size();
}

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // The high nibble comes first: 0xA7 gives "a7".
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string sign(std::string_view key, std::string_view subject, uint64_t expiry) {
  // Example: subject "s" with expiry 1800 gives the message "s|1800".
  std::string msg(subject);
  msg += '|';
  msg += std::to_string(expiry);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  // SHA-256 yields 32 bytes, which become 64 hex characters.
  return hex(std::span<const unsigned char>(mac, len));
}

std::string make_clearance(std::string_view key, std::string_view subject) {
  // Example: a wall clock of 1000 gives expiry 2800 and the value "2800." followed by 64 hex
  // characters.
  uint64_t expiry = wall_seconds() + CLEARANCE_SECS;
  return std::to_string(expiry) + "." + sign(key, subject, expiry);
}

bool check_clearance(std::string_view key, std::string_view subject, std::string_view value) {
  auto dot = value.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view num = value.substr(0, dot);
  // One leading "+" is accepted and dropped, since from_chars rejects a sign; what remains must be
  // digits only.
  if (!num.empty() && num.front() == '+') num.remove_prefix(1);
  if (num.empty()) return false;
  for (char c : num)
    if (c < '0' || c > '9') return false;
  uint64_t expiry = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), expiry);
  // A number too large for uint64_t gives an error and is refused.
  if (ec != std::errc() || end != num.data() + num.size()) return false;
  // The expiry is not checked while the wall clock reads before the epoch. Otherwise only "now >
  // expiry" refuses the value, so it still holds during the expiry second itself.
  if (util::now().time_since_epoch().count() >= 0 && wall_seconds() > expiry) return false;
  std::string want = sign(key, subject, expiry);
  std::string_view got = value.substr(dot + 1);
  // Lengths are checked first because the constant-time compare needs equal sizes.
  if (got.size() != want.size()) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

bool stays_on_site(std::string_view dest) {
  if (dest.empty() || dest.front() != '/') return false;
  // Both "//host" and "/\host" would leave the site, so both are refused.
  if (dest.size() >= 2 && (dest[1] == '/' || dest[1] == '\\')) return false;
  for (size_t i = 0; i < dest.size(); ++i) {
    auto c = static_cast<unsigned char>(dest[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are written C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < dest.size()) {
      auto n = static_cast<unsigned char>(dest[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
  }
  return true;
}

std::string normalize_answer(std::string_view text) {
  std::vector<char32_t> cps;
  // Malformed bytes become U+FFFD, so every byte of the input yields a code point.
  for (size_t i = 0; i < text.size();) cps.push_back(next_code_point(text, i));
  size_t b = 0, e = cps.size();
  while (b < e && util::utf8::is_space(cps[b])) ++b;
  while (e > b && util::utf8::is_space(cps[e - 1])) --e;
  std::string out;
  // Only outer white space is removed: " ab 1 " gives "AB 1".
  for (size_t i = b; i < e; ++i) append_upper(out, cps[i]);
  return out;
}

}  // namespace challenge
