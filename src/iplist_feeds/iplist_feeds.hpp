// The published IP lists: the signed manifest and bundle format, the local mirror beside the
// database, loading the mirror into the process-wide lists, and the list channel that refreshes it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "forwarded/forwarded.hpp"
#include "util/result.hpp"

namespace db {
class Pool;
using PoolPtr = std::shared_ptr<Pool>;
}  // namespace db

namespace iplist_feeds {

// One list block of a manifest.
struct OfferedList {
  std::string id;
  std::string name;
  std::string description;
  std::string licence;
  std::string attribution;
  std::string version;
  std::string response;  // "challenge" or "block" (as written, when it trims to one of them)
  std::string file;      // path below the channel's base address, as written
  std::string sha256;    // lower-cased
  int64_t entries = 0;
};

// The list blocks of a manifest text, in file order. Blocks without a usable id, file or sha256 are
// skipped without a trace. Never fails.
std::vector<OfferedList> parse_manifest(std::string_view text);

// A list file read as addresses: the blocks of the readable lines and the count of the others.
struct ListFile {
  std::vector<forwarded::Cidr> blocks;
  uint64_t unreadable = 0;
};

// Reads a list file: lossy UTF-8, comments from ";" or "#" cut, blank lines skipped, one address or
// address block per line. Never fails.
ListFile parse_list_file(std::string_view bytes);

// `text` in double quotes, with backslash, double quote, tab, CR and LF escaped by a backslash and
// other control characters written as \u{hex}. For messages that show a manifest's path.
std::string quote_path(std::string_view text);

// The mirror "lists-cache", a sibling of the rule mirror beside the database.
std::filesystem::path cache_dir();
// The held download "lists-cache.held".
std::filesystem::path held_dir();
// The staging directory "lists-cache.new" and the previous mirror "lists-cache.old" of an install.
std::filesystem::path staging_dir();
std::filesystem::path previous_dir();

// dir/lists/<id>.txt.
std::filesystem::path local_file(const std::filesystem::path& dir, std::string_view id);

// The held download's path when "lists.toml" exists inside it, else nullopt.
std::optional<std::filesystem::path> held_bundle();

// The lists offered by the bundle in `dir` once its signature checks out against `public_key`, or
// the reason it cannot be used. Reads only.
util::Result<std::vector<OfferedList>> verified_manifest(const std::filesystem::path& dir,
                                                         std::string_view public_key);

// Checks the manifest's signature with the trusted key and every offered file's path and digest,
// stages the bundle and swaps it in as the mirror. Returns the number of lists offered, or the reason;
// on any failure the previous mirror stays in force. Files whose id the manifest does not name are
// ignored. Blocking: call it on the worker pool.
util::Result<size_t> install_bundle(std::string_view manifest, std::string_view signature,
                                    const std::map<std::string, std::string>& files);

// The load result of one list the mirror's manifest offers.
struct LoadStatus {
  uint64_t ranges = 0;      // merged ranges, both families
  uint64_t unreadable = 0;  // list-file lines that were not an address or block
  std::optional<std::string> error;  // why the list is not loaded
};
using StatusMap = std::map<std::string, LoadStatus>;

// The process-wide load results (`STATUS`), replaced whole by every reload. Thread-safe; not copyable.
class LoadStatuses {
 public:
  LoadStatuses() = default;
  LoadStatuses(const LoadStatuses&) = delete;
  LoadStatuses& operator=(const LoadStatuses&) = delete;

  // A copy of the map.
  StatusMap get() const;
  void replace(StatusMap m);

 private:
  mutable std::shared_mutex m_;
  StatusMap value_;
};
extern LoadStatuses STATUS;

// Verifies the mirror, loads every list file whose digest matches into shared ranges and replaces
// iplist::PUBLISHED (raising its version) and STATUS. Returns the total of merged ranges published.
// Never fails; problems of the mirror are logged as warnings. Blocking: call it on the worker pool.
uint64_t reload();

// One run of the list channel: fetches the signed manifest and the list files from `ip_list_url`,
// then installs them (automatic apply on) or holds them in "lists-cache.held"; records
// `ip_list_fetched` / `ip_list_error` and always reloads. Returns the number of lists offered, or
// the failure text.
boost::asio::awaitable<util::Result<size_t>> check_now(db::PoolPtr pool);

// One pass of the background task: a run as check_now does while update checks are switched on,
// otherwise only a reload.
boost::asio::awaitable<void> task_pass(db::PoolPtr pool);

// Starts the list channel task on the caller's executor: a pass now, then one every six hours after
// the previous pass ended. The task never ends and never stops the process.
boost::asio::awaitable<void> spawn_task(db::PoolPtr pool);

// The channel address used when `ip_list_url` is absent or blank.
inline constexpr const char* kDefaultUrl = "https://updates.morvane.io/morvane/lists";

}  // namespace iplist_feeds
