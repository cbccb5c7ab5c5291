/*
 * Keeps one process-wide map from token to key authorization behind a reader/writer lock. `answer`
 * takes a shared lock to look a token up, and `publish` takes an exclusive lock to add, replace or
 * erase one.
 */
#include "acme/acme.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace acme {
namespace {

struct Tokens {
  std::shared_mutex m;
  std::unordered_map<std::string, std::string> map;
};
Tokens& tokens() {
  static Tokens t;
  return t;
}

}  // namespace

std::optional<std::string> answer(std::string_view token) {
  auto& t = tokens();
  std::shared_lock lock(t.m);
  // The token is copied into a std::string because the map's find takes the key type.
  auto it = t.map.find(std::string(token));
  if (it == t.map.end()) return std::nullopt;
  return it->second;
}

void publish(std::string token, std::optional<std::string> key_authorization) {
  auto& t = tokens();
  std::unique_lock lock(t.m);
  if (key_authorization)
    t.map[std::move(token)] = std::move(*key_authorization);
  else
    t.map.erase(token);
}

}  // namespace acme
