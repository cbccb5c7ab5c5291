// The bundle directories beside the database: reading a verified manifest and installing a bundle
// as the new mirror with a staged swap, so the loader never sees a half-written mirror.
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "channel/channel.hpp"
#include "iplist_feeds/fsio.hpp"
#include "iplist_feeds/iplist_feeds.hpp"
#include "pgp_verify/pgp_verify.hpp"
#include "rules_update/rules_update.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;

namespace iplist_feeds {
namespace {

// Appends ".ext" to the whole path without replacing any extension, so lists-cache becomes
// lists-cache.held.
fs::path with_extension(const fs::path& p, const char* ext) {
  fs::path out = p;
  out += ".";
  out += ext;
  return out;
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  // Errors, including an absent path, are ignored.
  fs::remove_all(p, ec);
}

}  // namespace

// The mirror sits beside the rules cache and takes the last path component's place. The held, new
// and old directories are siblings of it.
fs::path cache_dir() { return rules_update::cache_dir().replace_filename("lists-cache"); }
fs::path held_dir() { return with_extension(cache_dir(), "held"); }
fs::path staging_dir() { return with_extension(cache_dir(), "new"); }
fs::path previous_dir() { return with_extension(cache_dir(), "old"); }

fs::path local_file(const fs::path& dir, std::string_view id) {
  // The copy is named after the list id, not after the manifest's file name.
  return dir / "lists" / (std::string(id) + ".txt");
}

std::optional<fs::path> held_bundle() {
  auto dir = held_dir();
  std::error_code ec;
  // symlink_status makes a dangling symlink still count as present. Only the manifest's presence
  // is checked here, nothing is verified.
  auto st = fs::symlink_status(dir / "lists.toml", ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  return dir;
}

util::Result<std::vector<OfferedList>> verified_manifest(const fs::path& dir, std::string_view public_key) {
  auto manifest = fsio::read_bytes(dir / "lists.toml");
  if (!manifest) return util::err("nothing has been fetched from the channel yet");
  auto signature = fsio::read_bytes(dir / "lists.toml.asc");
  // The signature must be UTF-8 before verification. The manifest is checked for text only after
  // its signature passes.
  if (!signature || !util::utf8::valid(*signature)) return util::err("the mirror has no signature for its manifest");
  auto signer = pgp_verify::verify_detached(public_key, *manifest, *signature);
  if (!signer) return util::err(signer.error());
  if (!util::utf8::valid(*manifest)) return util::err("the manifest is not text");
  return parse_manifest(*manifest);
}

util::Result<size_t> install_bundle(std::string_view manifest, std::string_view signature,
                                    const std::map<std::string, std::string>& files) {
  // Verifies again with the trusted key, whatever the caller checked before.
  const std::string key = rules_update::trusted_key();
  auto signer = pgp_verify::verify_detached(key, manifest, signature);
  if (!signer) return util::err(signer.error());
  if (!util::utf8::valid(manifest)) return util::err("the manifest is not text");
  const auto offered = parse_manifest(manifest);
  if (offered.empty()) return util::err("that manifest offers no lists");

  // Held through staging and the swap, and shared with the held-bundle writes in run_channel, so
  // the two never interleave in these directories.
  std::lock_guard writing(fsio::write_lock());
  const fs::path mirror = cache_dir();
  const fs::path staging = staging_dir();
  const fs::path previous = previous_dir();
  // Clears a staging directory left by an earlier failed run.
  remove_tree(staging);
  {
    std::error_code ec;
    fs::create_directories(staging / "lists", ec);
    if (ec) return util::err(fmt::format("{}: {}", staging.string(), ec.message()));
  }

  // A lambda, so every failure below shares the single staging cleanup that follows.
  auto staged = [&]() -> util::Status {
    for (const auto& l : offered) {
      // The manifest's file name must pass the path check even though the copy is stored under the
      // id.
      if (!channel::safe_relative(l.file))
        return util::err(fmt::format("{}: refusing the file path {}", l.id, quote_path(l.file)));
      auto it = files.find(l.id);
      if (it == files.end()) return util::err(fmt::format("{} is named in the manifest and is not in the bundle", l.file));
      const std::string digest = channel::sha256_hex(it->second);
      if (digest != l.sha256)
        return util::err(fmt::format("{} does not match the signed manifest: {} rather than {}", l.file,
                                     channel::short_digest(digest), channel::short_digest(l.sha256)));
      if (auto st = fsio::write_bytes(local_file(staging, l.id), it->second); !st)
        return util::err(fmt::format("{}: {}", l.id, st.error()));
    }
    // The manifest and signature go in after all lists have been written.
    if (auto st = fsio::write_bytes(staging / "lists.toml", manifest); !st)
      return util::err(fmt::format("lists.toml: {}", st.error()));
    if (auto st = fsio::write_bytes(staging / "lists.toml.asc", signature); !st)
      return util::err(fmt::format("lists.toml.asc: {}", st.error()));
    return {};
  }();
  if (!staged) {
    remove_tree(staging);
    return util::err(staged.error());
  }

  // Swap: the old mirror steps aside, the staged one takes its name, the old one goes.
  remove_tree(previous);
  std::error_code ec;
  // symlink_status makes a symlinked mirror get renamed itself rather than followed.
  bool had_mirror = fs::exists(fs::symlink_status(mirror, ec));
  if (had_mirror) {
    fs::rename(mirror, previous, ec);
    // Returning here leaves the staged copy, which the next install clears first.
    if (ec) return util::err(fmt::format("{}: {}", mirror.string(), ec.message()));
  }
  fs::rename(staging, mirror, ec);
  if (ec) {
    std::error_code ignored;
    // Puts the old mirror back under its name. A failure here is ignored so that the rename error
    // is what gets reported.
    if (had_mirror) fs::rename(previous, mirror, ignored);
    return util::err(fmt::format("{}: {}", mirror.string(), ec.message()));
  }
  remove_tree(previous);
  return offered.size();
}

}  // namespace iplist_feeds
