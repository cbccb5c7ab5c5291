// The picture-code challenge: the in-memory store of pending challenges, and the clearance cookie
// that a correct answer earns (a signed token bound to the client address, no server state).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace challenge {

using Instant = std::chrono::steady_clock::time_point;

// Most pending challenges kept, and how long one stays answerable.
inline constexpr size_t MAX_PENDING = 10000;
inline constexpr std::chrono::seconds PENDING_LIFE{180};
// Life of a clearance cookie, seconds.
inline constexpr uint64_t CLEARANCE_SECS = 1800;

// One challenge waiting for its answer.
struct Pending {
  std::string answer;   // the code's characters, upper-cased
  std::string dest;     // where a correct answer sends the visitor
  std::string subject;  // the client address text the challenge was issued to
  Instant expires;      // issue time plus PENDING_LIFE
};

// A newly issued challenge: its id (32 lower-case hex characters) and the picture as a data URI.
struct Issued {
  std::string id;
  std::string image;
};

// The pending challenges of the process, behind one mutex; shared by every listener. Not copyable.
class ChallengeStore {
 public:
  // An empty store on the steady clock holding at most MAX_PENDING challenges; tests may give
  // another clock and bound.
  ChallengeStore();
  explicit ChallengeStore(std::function<Instant()> clock, size_t capacity = MAX_PENDING);
  ChallengeStore(const ChallengeStore&) = delete;
  ChallengeStore& operator=(const ChallengeStore&) = delete;

  // An empty store on the steady clock, shared by handle (what start-up gives the proxy state).
  static std::shared_ptr<ChallengeStore> make() { return std::make_shared<ChallengeStore>(); }

  // Draws a new picture code and stores it for `subject` with `dest`. Returns nullopt when the
  // bound of unexpired challenges is reached (expired ones are purged first).
  std::optional<Issued> issue(std::string_view dest, std::string_view subject);

  // The expected answer of a pending challenge, expired or not. For tests.
  std::optional<std::string> answer_of(std::string_view id) const;

  // The destination when `id` is pending, unexpired, issued to `subject` and `answer` (trimmed of
  // white space, upper-cased) matches; the challenge is then removed. Nullopt otherwise (the
  // challenge stays as it was).
  std::optional<std::string> verify(std::string_view id, std::string_view answer, std::string_view subject);

  // The destination of a pending, unexpired challenge; removes nothing.
  std::optional<std::string> dest_of(std::string_view id) const;

  // Entries held, expired ones not yet purged included.
  size_t size() const;

 private:
  std::function<Instant()> clock_;
  size_t capacity_ = MAX_PENDING;
  mutable std::mutex m_;
  std::unordered_map<std::string, Pending> pending_;
};

// The cookie value for `subject`: the wall-clock expiry (now + CLEARANCE_SECS), ".", the signature.
std::string make_clearance(std::string_view key, std::string_view subject);

// True when `value` is a well-formed, unexpired clearance signed with `key` for `subject`. The
// signature is compared in constant time.
bool check_clearance(std::string_view key, std::string_view subject, std::string_view value);

// HMAC-SHA-256 keyed with `key` over subject, "|", decimal expiry; 64 lower-case hex characters.
std::string sign(std::string_view key, std::string_view subject, uint64_t expiry);

// Lower-case hexadecimal text of `bytes`, two characters per byte.
std::string hex(std::span<const unsigned char> bytes);

// True when `dest` is a path on the same site: begins with one "/" (not "//" nor "/\"), and holds
// no control character (U+0000-U+001F, U+007F-U+009F).
bool stays_on_site(std::string_view dest);

// `text` trimmed of Unicode white space and upper-cased with the full Unicode mapping, as far as it
// can equal an answer (code points whose upper case is not ASCII are kept as they are).
std::string normalize_answer(std::string_view text);

}  // namespace challenge
