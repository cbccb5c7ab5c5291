// The Smart Protect preview: replays stored requests through the engine's counting rule with
// proposed numbers, on the rows' own clock, without touching the live engine.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace smart_protect {

// What one fed row was.
enum class ReplayKind {
  Offence,  // refused by the rules in a way that counts as an offence
  Served,   // served normally
  Other,    // anything else: a request, never an offence
};

// One blocked unit of the result.
struct PreviewAddress {
  std::string unit;  // unit_label of the unit
  uint64_t blocks = 0;
  uint64_t refused = 0;
  uint64_t served_refused = 0;
};

// The result of a replay.
struct Preview {
  uint64_t requests = 0;          // rows fed
  uint64_t addresses = 0;         // units with at least one block
  uint64_t blocks = 0;            // blocks over those units
  uint64_t refused = 0;           // rows refused over those units
  uint64_t served_refused = 0;    // of those, rows that had been served
  uint64_t served_addresses = 0;  // units with at least one served row refused
  std::vector<PreviewAddress> top;  // the first PREVIEW_TOP units in ranking order
};

inline constexpr size_t PREVIEW_TOP = 20;

// JSON forms with the fields in their documented order.
void to_json(nlohmann::ordered_json& j, const PreviewAddress& a);
void to_json(nlohmann::ordered_json& j, const Preview& p);
void to_json(nlohmann::json& j, const PreviewAddress& a);
void to_json(nlohmann::json& j, const Preview& p);

// One replay; lives for one page request. Not thread-safe.
class Replayer {
 public:
  // An empty replay with the proposed numbers, already bounded by the caller.
  Replayer(uint64_t refusals, int64_t window_secs, int64_t block_secs);

  // Feeds one stored request at Unix second `at`; rows come in ascending time order.
  void feed(const boost::asio::ip::address& client, int64_t at, ReplayKind kind);

  // Ends the replay and ranks the blocked units.
  Preview finish() &&;

 private:
  struct Replay {
    std::deque<int64_t> offences;
    int64_t blocked_until = 0;
    uint64_t blocks = 0;
    uint64_t refused = 0;
    uint64_t served_refused = 0;
  };
  struct UnitKey {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};
    bool operator==(const UnitKey&) const = default;
  };
  struct UnitHash {
    size_t operator()(const UnitKey& k) const;
  };

  std::unordered_map<UnitKey, Replay, UnitHash> units_;
  uint64_t requests_ = 0;
  uint64_t refusals_;
  int64_t window_;
  int64_t block_;
};

}  // namespace smart_protect
