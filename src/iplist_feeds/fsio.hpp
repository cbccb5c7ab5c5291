// Whole-file reads and writes for the bundle directories (private to the list channel).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace iplist_feeds::fsio {

// The file's bytes, or nullopt when it cannot be opened or read (a directory cannot be read).
std::optional<std::string> read_bytes(const std::filesystem::path& p);

// Creates or truncates the file and writes `data`; the error is the operating system's text.
util::Status write_bytes(const std::filesystem::path& p, std::string_view data);

// Held by whoever writes the staging, mirror or held directories, so that an install and a hold
// started at the same moment (task and page) do not write into one another's directory.
std::mutex& write_lock();

}  // namespace iplist_feeds::fsio
