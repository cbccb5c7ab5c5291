/*
 * Settles host-name ownership among competing sites. name_owners keeps the smallest site id for
 * each exact spelling, and sni_owners folds spellings to lower case for SNI while letting owners
 * of names stored in lower case win.
 */
#include "tls/owners.hpp"

#include "tls/text.hpp"

namespace tls {

std::unordered_map<std::string, std::int64_t> name_owners(const std::vector<NameClaim>& claims) {
  std::unordered_map<std::string, std::int64_t> out;
  for (const auto& c : claims) {
    auto [it, fresh] = out.emplace(c.name, c.site_id);
    if (!fresh && c.site_id < it->second) it->second = c.site_id;
  }
  return out;
}

std::unordered_map<std::string, std::int64_t> sni_owners(const std::vector<NameClaim>& claims) {
  auto exact = name_owners(claims);
  std::unordered_map<std::string, std::int64_t> out;
  // Spellings with capitals first, then the exact lower-case owners override them.
  for (const auto& [name, site] : exact) {
    auto key = text::lower(name);
    if (key == name) continue;
    auto [it, fresh] = out.emplace(key, site);
    if (!fresh && site < it->second) it->second = site;
  }
  // Example: Example.org claimed by site 2 and example.org by site 5. The first loop maps
  // example.org to 2, and this loop overwrites it with 5.
  for (const auto& [name, site] : exact) {
    if (text::lower(name) == name) out[name] = site;
  }
  return out;
}

}  // namespace tls
