// Unicode-aware text helpers shared by the TLS settings readers and the certificate map.
// UTF-8 in, UTF-8 out; invalid bytes pass through unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tls::text {

// Lower-cases every character (Unicode simple case mapping).
std::string lower(std::string_view s);

// Upper-cases every character (Unicode simple case mapping).
std::string upper(std::string_view s);

// Removes Unicode white space from both ends.
std::string trim(std::string_view s);

// Splits at every comma and every Unicode white-space character; empty pieces are dropped.
std::vector<std::string> split_list(std::string_view s);

}  // namespace tls::text
