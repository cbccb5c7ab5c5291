#include "geo/geo.hpp"

namespace geo {

// Not yet built: returns nothing (no country database is loaded).
std::optional<std::string> country_of(const boost::asio::ip::address&) { return std::nullopt; }

}  // namespace geo
