/*
 * Replays stored rows per unit (unit_of) with proposed numbers. feed counts every row, keeps a
 * sliding window of offence times per unit, and sets a block end when the window fills; rows that
 * fall inside a block are tallied as refused. finish turns the units with at least one block into
 * ranked PreviewAddress entries, sums totals over them and keeps the first PREVIEW_TOP. Both JSON
 * flavours share templates, so they emit the same keys in the same order.
 */
#include "smart_protect/preview.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "smart_protect/smart_protect.hpp"

namespace smart_protect {

size_t Replayer::UnitHash::operator()(const UnitKey& k) const {
  // An IPv4 key holds 4 bytes followed by zeros, and the v6 flag is mixed into the hash so that
  // such a key and the IPv6 address with the same bytes usually hash apart. Equality also compares
  // the flag.
  return std::hash<std::string_view>{}(
             std::string_view(reinterpret_cast<const char*>(k.bytes.data()), k.bytes.size())) ^
         (k.v6 ? 0x9e3779b97f4a7c15ULL : 0);
}

Replayer::Replayer(uint64_t refusals, int64_t window_secs, int64_t block_secs)
    : refusals_(refusals), window_(window_secs), block_(block_secs) {}

void Replayer::feed(const boost::asio::ip::address& client, int64_t at, ReplayKind kind) {
  ++requests_;
  const auto unit = unit_of(client);
  UnitKey key;
  if (unit.is_v4()) {
    auto b = unit.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), key.bytes.begin());
  } else {
    key.v6 = true;
    key.bytes = unit.to_v6().to_bytes();
  }
  Replay& r = units_[key];
  // A row inside a block is counted as refused whatever its kind. It neither extends the block nor
  // counts as an offence.
  if (at < r.blocked_until) {
    ++r.refused;
    if (kind == ReplayKind::Served) ++r.served_refused;
    return;
  }
  // Served and Other rows outside a block count only toward requests_.
  if (kind != ReplayKind::Offence) return;
  while (!r.offences.empty() && at - r.offences.front() >= window_) r.offences.pop_front();
  r.offences.push_back(at);
  if (r.offences.size() >= refusals_) {
    // With refusals 3, offences at 10, 20 and 30 block the unit until 30 + block_. Clearing the
    // history means the next block needs fresh offences after this one ends.
    r.offences.clear();
    r.blocked_until = at + block_;
    ++r.blocks;
  }
}

// The rvalue qualifier means the replay must be ended with std::move(replayer).finish().
Preview Replayer::finish() && {
  Preview p;
  p.requests = requests_;
  std::vector<PreviewAddress> blocked;
  for (const auto& [key, r] : units_) {
    if (r.blocks == 0) continue;
    boost::asio::ip::address unit;
    if (key.v6) {
      unit = boost::asio::ip::address_v6(key.bytes);
    } else {
      boost::asio::ip::address_v4::bytes_type b;
      // An IPv4 key's address is its first 4 bytes.
      std::copy(key.bytes.begin(), key.bytes.begin() + 4, b.begin());
      unit = boost::asio::ip::address_v4(b);
    }
    blocked.push_back({unit_label(unit), r.blocks, r.refused, r.served_refused});
  }
  // Ranks units by served rows refused, then blocks, then refused rows, all descending; ties fall
  // back to the label for a stable order.
  std::sort(blocked.begin(), blocked.end(), [](const PreviewAddress& a, const PreviewAddress& b) {
    if (a.served_refused != b.served_refused) return a.served_refused > b.served_refused;
    if (a.blocks != b.blocks) return a.blocks > b.blocks;
    if (a.refused != b.refused) return a.refused > b.refused;
    return a.unit < b.unit;
  });
  // The totals cover every blocked unit before truncation, so addresses can exceed top.size().
  p.addresses = blocked.size();
  for (const auto& a : blocked) {
    p.blocks += a.blocks;
    p.refused += a.refused;
    p.served_refused += a.served_refused;
    if (a.served_refused > 0) ++p.served_addresses;
  }
  if (blocked.size() > PREVIEW_TOP) blocked.resize(PREVIEW_TOP);
  p.top = std::move(blocked);
  return p;
}

template <class J>
static void address_json(J& j, const PreviewAddress& a) {
  // Resetting to an object first makes ordered_json keep the keys in assignment order.
  j = J::object();
  j["unit"] = a.unit;
  j["blocks"] = a.blocks;
  j["refused"] = a.refused;
  j["served_refused"] = a.served_refused;
}

template <class J>
static void preview_json(J& j, const Preview& p) {
  j = J::object();
  j["requests"] = p.requests;
  j["addresses"] = p.addresses;
  j["blocks"] = p.blocks;
  j["refused"] = p.refused;
  j["served_refused"] = p.served_refused;
  j["served_addresses"] = p.served_addresses;
  J top = J::array();
  for (const auto& a : p.top) {
    J one;
    address_json(one, a);
    top.push_back(std::move(one));
  }
  j["top"] = std::move(top);
}

void to_json(nlohmann::ordered_json& j, const PreviewAddress& a) { address_json(j, a); }
void to_json(nlohmann::ordered_json& j, const Preview& p) { preview_json(j, p); }
void to_json(nlohmann::json& j, const PreviewAddress& a) { address_json(j, a); }
void to_json(nlohmann::json& j, const Preview& p) { preview_json(j, p); }

}  // namespace smart_protect
