// The IP-to-country database: the country of a client address.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>

namespace geo {

// The country of `a`, upper-cased; nullopt for reserved and private addresses (no lookup), when no
// database is loaded, or when the database has no country for it.
std::optional<std::string> country_of(const boost::asio::ip::address& a);

}  // namespace geo
