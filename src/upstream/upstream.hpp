// The backends of a site's pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace upstream {

// One backend of a site's pool.
struct Upstream {
  int64_t id = 0;    // the `upstreams` row id, unique across sites
  std::string url;   // base URL as stored, never empty
  int64_t weight = 1;  // share of the rotation, at least 1
  bool operator==(const Upstream&) const = default;
};

// Reads the pool text (lines of "id url weight" joined by line feeds) into upstreams in line
// order; lines that do not fit are skipped.
std::vector<Upstream> parse_pool(std::string_view text);

}  // namespace upstream
