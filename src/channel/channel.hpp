// Helpers every update channel shares: digests, hex, and the check on file names from a manifest.
#pragma once

#include <string>
#include <string_view>

namespace channel {

// Every byte as two lower-case hexadecimal digits, high digit first, nothing between them.
std::string to_hex(std::string_view bytes);

// The SHA-256 digest of `data` as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view data);

// True only for a harmless relative path: not empty, no leading "/", no empty, "." or ".."
// component, and only ASCII letters, digits, "-", "_", "." and "/". Check a manifest's file name
// with it before joining the name to any local directory.
bool safe_relative(std::string_view name);

// The first 12 characters of a digest (the whole text when shorter), for messages.
std::string short_digest(std::string_view digest);

}  // namespace channel
