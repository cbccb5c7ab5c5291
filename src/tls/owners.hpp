// Which site owns a host name that several enabled sites claim. The site table and the SNI
// certificate map both decide with these functions, so one site never presents another's
// certificate.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tls {

// One enabled site's claim on a host name: its server name or one of its aliases.
struct NameClaim {
  std::int64_t site_id;
  std::string name;  // as stored
};

// Owner of every name exactly as stored: the enabled site with the smallest id that claims it,
// whether as server name or as alias. Order of `claims` does not matter.
std::unordered_map<std::string, std::int64_t> name_owners(const std::vector<NameClaim>& claims);

// Owner of every lower-cased name, for certificate selection by SNI. A name the site table can
// route (stored already in lower case) goes to its site-table owner; a name stored only with
// capitals goes to the smallest site id among those spellings.
std::unordered_map<std::string, std::int64_t> sni_owners(const std::vector<NameClaim>& claims);

}  // namespace tls
