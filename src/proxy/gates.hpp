// The request gates of the per-site request path (`serve_site`): HTTPS redirect, client address,
// IP lists, Smart Protect refusal, the body prefix, the answer post of the picture-code challenge
// and the clearance cookie; then the inspection run and its verdict: block, challenge or forward.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "iplist/ranges.hpp"
#include "proxy/forward.hpp"
#include "proxy/state.hpp"
#include "proxy/stream.hpp"
#include "proxy/visit.hpp"
#include "smart_protect/smart_protect.hpp"

namespace proxy {

using Address = boost::asio::ip::address;

// The reserved path of the challenge's answer post.
inline constexpr std::string_view VERIFY_PATH = "/__morvane/verify";
// The longest wait for the next chunk of a request body.
inline constexpr std::chrono::milliseconds BODY_CHUNK_WAIT{30000};
// The wait that `serve_site` uses: BODY_CHUNK_WAIT in milliseconds; tests shorten it.
inline std::atomic<int64_t> BODY_WAIT_MS{BODY_CHUNK_WAIT.count()};

// Why the body prefix was not read: the stream failed (`error`), or no chunk came in time.
struct PrefixError {
  enum class Kind { Read, TimedOut } kind = Kind::Read;
  std::string error;
};

// Reads `body` chunk by chunk until the stream ends or at least `limit` bytes are held (a chunk is
// always taken whole), waiting at most `wait` for each chunk. The rest stays in `rest`.
boost::asio::awaitable<std::variant<Prefix, PrefixError>> read_prefix(std::shared_ptr<ByteStream> body,
                                                                      uint64_t limit,
                                                                      std::chrono::milliseconds wait = BODY_CHUNK_WAIT);

// The prefix of a request's body for the inspection, or the answer for a failed read: 400 when the
// stream failed, 408 when it stopped arriving.
boost::asio::awaitable<std::variant<Prefix, Answer>> read_body_start(std::shared_ptr<ByteStream> body, uint64_t limit,
                                                                     std::chrono::milliseconds wait = BODY_CHUNK_WAIT);

// The reason recorded for an address on a published list.
std::string published_list_reason(std::string_view name);

// The value of cookie `name` in the first "cookie" header, or nullopt (also when that header holds a
// byte outside tab and 0x20-0x7E). Neither unquoted nor decoded.
std::optional<std::string> cookie_value(const std::vector<http::Header>& headers, std::string_view name);

// One name or value of a form body: "+" as space, then percent-decoded when the result is UTF-8.
std::string decode_component(std::string_view text);

// The answer to a post to VERIFY_PATH with the whole `body`: 303 with the clearance cookie for a
// right answer, else a new challenge with the wrong-answer line (429 when the store is full).
http::Response handle_verify(const ProxyState& state, std::string_view client, std::string_view body);

// What the gates hand to the inspection run.
struct Gated {
  Incoming incoming;
  Visit visit;
  Address client;
  std::optional<iplist::Listed> listed;
  bool detection_only = false;
  Watch watch;  // Smart Protect for this request (counted through Watch::count)
  bool cleared = false;  // holds a valid clearance cookie
  Prefix prefix;
  std::string inspected;  // the first INSPECTION_LIMIT bytes of the prefix
  bool can_upgrade = false;
};

// The inspection run and its verdict for a request that passed every gate: block page, challenge
// page (or 429), or the answer of the forwarding step.
boost::asio::awaitable<Answer> inspect_and_decide(const ProxyState& state, const SiteRow& site, Gated gated);

// The outside services the gates use; the defaults are the real ones. Tests replace them.
struct GateServices {
  // The list result of `client` under `policy`: iplist::policy_lists, then Lists::check.
  std::function<boost::asio::awaitable<std::optional<iplist::Listed>>(db::PoolPtr, int64_t, Address)> listed;
  std::function<std::optional<smart_protect::Block>(int64_t, const Address&)> blocked;
  std::function<std::optional<std::string>(const Address&)> country;
  // Visit::record with the state's traffic handles.
  std::function<void(const ProxyState&, const Visit&, Outcome)> record;
  std::function<boost::asio::awaitable<Answer>(const ProxyState&, const SiteRow&, const Incoming&, const Visit&,
                                               const std::optional<PassNote>&, Prefix, bool)>
      forward;
};

// The services in force (never null, never with an empty member).
std::shared_ptr<const GateServices> gate_services();
// Installs `s`, members left empty take the real service; nullopt restores every default. For tests.
void set_gate_services(std::optional<GateServices> s);

}  // namespace proxy
