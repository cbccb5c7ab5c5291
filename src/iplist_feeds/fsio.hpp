// Whole-file reads and writes for the bundle directories (private to the list channel).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace iplist_feeds::fsio {

// The file's bytes, or nullopt when it cannot be opened or read (a directory cannot be read).
std::optional<std::string> read_bytes(const std::filesystem::path& p);

// Creates or truncates the file and writes `data`; the error is the operating system's text.
util::Status write_bytes(const std::filesystem::path& p, std::string_view data);

}  // namespace iplist_feeds::fsio
