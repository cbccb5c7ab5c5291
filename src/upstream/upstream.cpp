/*
 * Parses a site's pool text into upstreams, picks one per site by a weighted rotation, keeps a
 * process-wide health table that sets an upstream aside after repeated failures, and signs and
 * verifies affinity pins with HMAC-SHA-256. The rotation counters and the health records live in
 * two function-local maps, each guarded by its own mutex. All health times come from now(), which
 * adds an atomic test offset to steady_clock, so advance_clock moves set-aside windows forward and
 * reset() returns every table to its empty start.
 */
#include "upstream/upstream.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace upstream {
namespace {

// How long an upstream stays set aside, counted from the failure that reached the threshold.
constexpr auto kSetAside = std::chrono::seconds(30);
// Failures since the last success needed before an upstream is set aside.
constexpr uint32_t kFailuresToSetAside = 3;

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// from_chars rejects a leading '+', so it is stripped here; a '+' must be followed by a digit, so
// "+" and "+-5" fail. A '-' is left to from_chars, so "-3" parses. Trailing characters or an
// out-of-range value give nullopt.
std::optional<int64_t> read_i64(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// down_until is not cleared when it passes; only succeeded() clears it. With failures still at 3
// or more after the window ends, one more failure sets the upstream aside again at once.
struct Observed {
  uint32_t failures = 0;
  std::optional<Instant> down_until;
};

std::mutex health_mutex;
// Built on first use; callers must hold health_mutex around every access.
std::unordered_map<int64_t, Observed>& health() {
  static std::unordered_map<int64_t, Observed> m;
  return m;
}

std::mutex turn_mutex;
// Next rotation value per site id; callers must hold turn_mutex.
std::unordered_map<int64_t, uint64_t>& turn() {
  static std::unordered_map<int64_t, uint64_t> m;
  return m;
}

// Offset in steady_clock ticks (duration::count), added by now().
std::atomic<int64_t> clock_offset{0};

}  // namespace

Instant now() {
  return std::chrono::steady_clock::now() + std::chrono::steady_clock::duration(clock_offset.load());
}

void advance_clock(std::chrono::steady_clock::duration d) { clock_offset.fetch_add(d.count()); }

void reset() {
  {
    std::lock_guard l(health_mutex);
    health().clear();
  }
  {
    std::lock_guard l(turn_mutex);
    turn().clear();
  }
  clock_offset = 0;
}

std::vector<Upstream> parse_pool(std::string_view text) {
  std::vector<Upstream> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // On the last line, start jumps past the end to stop the loop.
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    auto id = read_i64(line.substr(0, sp));
    if (!id) continue;
    std::string_view rest = line.substr(sp + 1);
    std::string_view url = trim(rest);
    int64_t weight = 1;
    if (auto last = rest.rfind(' '); last != std::string_view::npos) {
      url = trim(rest.substr(0, last));
      weight = read_i64(trim(rest.substr(last + 1))).value_or(1);
    }
    if (weight < 1) weight = 1;
    if (url.empty()) continue;
    out.push_back({*id, std::string(url), weight});
  }
  return out;
}

// An id with no record or no down_until is taking requests; at exactly down_until it already
// counts as taking them.
bool taking_requests(int64_t id, Instant at) {
  std::lock_guard l(health_mutex);
  auto it = health().find(id);
  if (it == health().end() || !it->second.down_until) return true;
  return at >= *it->second.down_until;
}

// Filters out excluded ids, then keeps those taking requests, falling back to all candidates when
// none do. The site's counter value modulo the total weight is mapped to an upstream through
// cumulative weights: with weights 1 and 3 the total is 4, value 0 picks the first and values 1 to
// 3 pick the second. The counter is shared by every call for the site, so the pick depends on
// earlier calls.
std::optional<Choice> choose_except(int64_t site_id, const std::vector<Upstream>& pool,
                                    const std::vector<int64_t>& excluded) {
  const Instant at = now();
  std::vector<const Upstream*> candidates;
  for (const auto& u : pool)
    if (std::find(excluded.begin(), excluded.end(), u.id) == excluded.end()) candidates.push_back(&u);
  std::vector<const Upstream*> eligible;
  for (const auto* u : candidates)
    if (taking_requests(u->id, at)) eligible.push_back(u);
  bool fell_back = false;
  if (eligible.empty()) {
    eligible = candidates;
    fell_back = true;
  }
  if (eligible.empty()) return std::nullopt;
  // A single eligible upstream is returned without advancing the counter.
  if (eligible.size() == 1) return Choice{*eligible.front(), fell_back};
  uint64_t total = 0;
  for (const auto* u : eligible) total += static_cast<uint64_t>(std::max<int64_t>(u->weight, 1));
  uint64_t value = 0;
  {
    std::lock_guard l(turn_mutex);
    auto& counter = turn()[site_id];
    value = counter;
    counter = counter + 1;  // unsigned: wraps at 2^64
  }
  const uint64_t index = value % total;
  uint64_t sum = 0;
  for (const auto* u : eligible) {
    sum += static_cast<uint64_t>(std::max<int64_t>(u->weight, 1));
    if (sum > index) return Choice{*u, fell_back};
  }
  // Not reached by the loop's arithmetic, because the last cumulative sum equals total, which
  // exceeds index.
  return Choice{*eligible.back(), fell_back};
}

// The count saturates instead of wrapping. Each failure at or past the threshold restarts the
// window at now plus 30 seconds, so failures keep extending it.
void failed(int64_t id) {
  const Instant at = now();
  std::lock_guard l(health_mutex);
  auto& rec = health()[id];
  if (rec.failures < std::numeric_limits<uint32_t>::max()) ++rec.failures;
  if (rec.failures >= kFailuresToSetAside) rec.down_until = at + kSetAside;
}

void succeeded(int64_t id) {
  std::lock_guard l(health_mutex);
  auto it = health().find(id);
  if (it == health().end()) return;
  it->second.failures = 0;
  it->second.down_until.reset();
}

// No record reports zero failures and no down_for. The seconds left are truncated, then 1 is
// added: 12.4 s left shows 13, and a full 30 s shows 31.
State state_of(int64_t id) {
  const Instant at = now();
  std::lock_guard l(health_mutex);
  auto it = health().find(id);
  if (it == health().end()) return {};
  State s;
  s.failures = it->second.failures;
  if (it->second.down_until && *it->second.down_until > at) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(*it->second.down_until - at).count();
    s.down_for = left + 1;
  }
  return s;
}

std::string sign_pin(std::string_view key, int64_t id) {
  const std::string msg = "upstream|" + std::to_string(id);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC hashes a key longer than the block size first, as RFC 2104 asks.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // Two lower-case hex digits per byte, high nibble first, giving 64 characters.
  for (unsigned i = 0; i < len; ++i) {
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 0xF];
  }
  return out;
}

std::string make_pin(std::string_view key, int64_t id) { return std::to_string(id) + "." + sign_pin(key, id); }

// Splits at the first dot and re-signs the parsed id. Because the id is re-rendered with
// to_string, "+7.sig" verifies like "7.sig". The comparison is case-sensitive and ORs the XOR of
// every byte pair, so its time does not depend on where the first mismatch lies.
std::optional<int64_t> read_pin(std::string_view key, std::string_view value) {
  auto dot = value.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto id = read_i64(value.substr(0, dot));
  if (!id) return std::nullopt;
  const std::string want = sign_pin(key, *id);
  std::string_view got = value.substr(dot + 1);
  if (got.size() != want.size()) return std::nullopt;
  unsigned char diff = 0;
  for (size_t i = 0; i < want.size(); ++i) diff |= static_cast<unsigned char>(want[i] ^ got[i]);
  if (diff != 0) return std::nullopt;
  return id;
}

}  // namespace upstream
