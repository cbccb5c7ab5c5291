// Loading the mirror into the published lists, one run of the list channel, and the periodic task.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <date/date.h>
#include <fmt/format.h>

#include <chrono>

#include "channel/channel.hpp"
#include "iplist/cache.hpp"
#include "iplist_feeds/fetch.hpp"
#include "iplist_feeds/fsio.hpp"
#include "iplist_feeds/iplist_feeds.hpp"
#include "logging/diag.hpp"
#include "pgp_verify/pgp_verify.hpp"
#include "routes/updates.hpp"
#include "rules_update/rules_update.hpp"
#include "settings/settings.hpp"
#include "util/blocking.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;

namespace iplist_feeds {

// The process-wide load statuses, replaced as a whole by each reload.
LoadStatuses STATUS;

StatusMap LoadStatuses::get() const {
  // Readers get a copy, so they hold the shared lock only for the copy itself.
  std::shared_lock lock(m_);
  return value_;
}

void LoadStatuses::replace(StatusMap m) {
  std::unique_lock lock(m_);
  value_.swap(m);
}

namespace {

constexpr const char* kTarget = "morvane::iplist_feeds";
// Seconds allowed for each HTTP request.
constexpr long kTimeoutSecs = 120;
// Six hours between passes.
constexpr std::chrono::seconds kPeriod{21600};

// UTC in RFC 3339 with +00:00 and as many of 3, 6 or 9 fraction digits as needed (none when zero).
std::string rfc3339(util::SysTime t) {
  // Picks the shortest of 3, 6 or 9 digits that is exact. 500000000 ns gives ".500", and 1500000
  // ns gives ".001500".
  auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
  auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  auto frac = (ns - secs).count();
  std::string out = date::format("%Y-%m-%dT%H:%M:%S", secs);
  if (frac != 0) {
    if (frac % 1000000 == 0)
      out += fmt::format(".{:03}", frac / 1000000);
    else if (frac % 1000 == 0)
      out += fmt::format(".{:06}", frac / 1000);
    else
      out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

// Fetches, verifies and installs or holds the channel's bundle. Blocking.
util::Result<size_t> run_channel(std::string base, bool auto_apply) {
  base = std::string(util::utf8::trim(base));
  if (base.empty()) base = kDefaultUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();

  // One client is reused for the manifest, the signature and every list file.
  auto client = fetch::Client::create(kTimeoutSecs);
  if (!client) return util::err(client.error());
  auto& http = *client.value();

  auto manifest = http.get(base + "/lists.toml");
  if (!manifest) return util::err(manifest.error());
  auto signature = http.get(base + "/lists.toml.asc");
  if (!signature) return util::err(signature.error());
  if (!util::utf8::valid(*signature)) return util::err("the signature is not text");

  const std::string key = rules_update::trusted_key();
  auto signer = pgp_verify::verify_detached(key, *manifest, *signature);
  if (!signer) return util::err(signer.error());
  if (!util::utf8::valid(*manifest)) return util::err("the manifest is not text");
  const auto offered = parse_manifest(*manifest);
  // An empty manifest is refused before any list file is fetched.
  if (offered.empty()) return util::err("the channel's manifest offers no lists");

  std::map<std::string, std::string> files;
  for (const auto& l : offered) {
    // Checked before the name is joined to anything, here and again when installing.
    if (!channel::safe_relative(l.file))
      return util::err(fmt::format("{}: refusing the file path {}", l.id, quote_path(l.file)));
    auto body = http.get(base + "/" + l.file);
    if (!body) return util::err(body.error());
    // Keyed by list id, so with a repeated id the later body replaces the earlier one.
    files[l.id] = std::move(body.value());
  }

  if (auto_apply) {
    // install_bundle verifies the manifest and checks every digest again before swapping the
    // mirror.
    auto n = install_bundle(*manifest, *signature, files);
    if (!n) return util::err(n.error());
    diag::info(kTarget, "Mirrored the IP list channel", {{"lists", *n}});
    return *n;
  }

  // Hold the download for an administrator.
  std::lock_guard writing(fsio::write_lock());
  const fs::path held = held_dir();
  {
    std::error_code ec;
    // Only the create_directories error decides whether this step fails.
    fs::remove_all(held, ec);
    fs::create_directories(held / "lists", ec);
    if (ec) return util::err(fmt::format("{}: {}", held.string(), ec.message()));
  }
  for (const auto& l : offered) {
    auto it = files.find(l.id);
    if (it == files.end()) continue;
    // A digest mismatch throws away the whole held copy.
    if (channel::sha256_hex(it->second) != l.sha256) {
      std::error_code ec;
      fs::remove_all(held, ec);
      return util::err(fmt::format("{} does not match the signed manifest", l.file));
    }
    if (auto st = fsio::write_bytes(local_file(held, l.id), it->second); !st)
      return util::err(fmt::format("{}: {}", l.id, st.error()));
  }
  // The manifest is written after the lists, and held_bundle looks for it, so a run that stops
  // before this point shows no held bundle.
  if (auto st = fsio::write_bytes(held / "lists.toml", *manifest); !st)
    return util::err(fmt::format("lists.toml: {}", st.error()));
  if (auto st = fsio::write_bytes(held / "lists.toml.asc", *signature); !st)
    return util::err(fmt::format("lists.toml.asc: {}", st.error()));
  diag::info(kTarget, "Fetched the IP list channel and held it \u2014 this installation applies lists by hand",
             {{"lists", offered.size()}});
  return offered.size();
}

}  // namespace

// Loads the mirror's verified manifest, checks each list file against its digest, and builds its
// ranges. It then swaps the published lists and statuses in as whole values and returns the total
// range count.
uint64_t reload() {
  const fs::path dir = cache_dir();
  const std::string key = rules_update::trusted_key();
  auto manifest = verified_manifest(dir, key);

  iplist::PublishedMap published;
  StatusMap statuses;
  if (!manifest) {
    std::error_code ec;
    // A missing manifest is the quiet never-fetched state; only a manifest that exists and fails
    // verification is warned about.
    if (fs::exists(fs::symlink_status(dir / "lists.toml", ec)))
      diag::warn(kTarget, fmt::format("Published IP lists not loaded: {}", manifest.error()));
  } else {
    for (const auto& l : *manifest) {
      std::optional<std::string> failure;
      auto bytes = fsio::read_bytes(local_file(dir, l.id));
      iplist::RangesPtr ranges;
      uint64_t unreadable = 0;
      if (!bytes) {
        failure = "its file is missing from the mirror";
      } else if (auto digest = channel::sha256_hex(*bytes); digest != l.sha256) {
        failure = fmt::format("its file does not match the signed manifest ({} rather than {})",
                              channel::short_digest(digest), channel::short_digest(l.sha256));
      } else {
        auto parsed = parse_list_file(*bytes);
        unreadable = parsed.unreadable;
        ranges = std::make_shared<const iplist::Ranges>(iplist::Ranges::build(parsed.blocks));
      }
      if (failure) {
        diag::warn(kTarget, fmt::format("Published IP list not loaded: {}", *failure), {{"list", l.id}});
        statuses[l.id] = LoadStatus{0, 0, failure};
        // Removes any entry left by an earlier manifest line that had the same id.
        published.erase(l.id);
        continue;
      }
      statuses[l.id] = LoadStatus{ranges->size(), unreadable, std::nullopt};
      published[l.id] = std::make_shared<const iplist::FeedData>(iplist::FeedData{l.id, l.name, ranges});
    }
  }

  uint64_t total = 0;
  for (const auto& [id, f] : published) total += f->ranges->size();
  const size_t lists = published.size();
  // Replaced even when empty, so a manifest that no longer verifies unloads every published list.
  iplist::PUBLISHED.replace(std::move(published));
  STATUS.replace(std::move(statuses));
  if (lists > 0) diag::info(kTarget, "Published IP lists loaded", {{"lists", lists}, {"ranges", total}});
  return total;
}

// Reads the URL and auto-apply settings, runs the blocking fetch through blocking::run, records
// the time or the error in the settings, and then reloads the mirror.
boost::asio::awaitable<util::Result<size_t>> check_now(db::PoolPtr pool) {
  std::string url_key = "ip_list_url";
  auto url = co_await settings::get(pool, std::move(url_key));
  std::string auto_key = "auto_apply_lists";
  const bool auto_on = co_await routes::updates::auto_apply(pool, std::move(auto_key));

  // Captures by value, so the job owns its inputs for as long as it runs.
  auto run = [base = url.value_or(""), auto_on]() { return run_channel(base, auto_on); };
  util::Result<size_t> result = co_await blocking::run(std::move(run));

  if (result) {
    std::string k1 = "ip_list_fetched", v1 = rfc3339(util::now());
    co_await settings::record(pool, std::move(k1), std::move(v1));
    std::string k2 = "ip_list_error", v2;
    // An empty value clears the previous error.
    co_await settings::record(pool, std::move(k2), std::move(v2));
  } else {
    std::string k = "ip_list_error", v = result.error();
    co_await settings::record(pool, std::move(k), std::move(v));
  }
  // Runs after a failure and after a held run too, so the loaded lists always match the mirror as
  // it stands.
  auto load = [] { return reload(); };
  co_await blocking::run(std::move(load));
  co_return result;
}

boost::asio::awaitable<void> task_pass(db::PoolPtr pool) {
  // With channel updates off, a pass only reloads what is already mirrored.
  if (co_await rules_update::enabled(pool)) {
    (void)co_await check_now(pool);  // the run has recorded its outcome in the settings
  } else {
    auto load = [] { return reload(); };
    co_await blocking::run(std::move(load));
  }
}

namespace {

boost::asio::awaitable<void> task_loop(db::PoolPtr pool) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    try {
      // The first pass runs at once; each later pass runs one period after the previous pass has
      // ended.
      co_await task_pass(pool);
    } catch (const std::exception& e) {
      // A pass that throws is a bug; the task keeps its period all the same.
      diag::error(kTarget, fmt::format("The IP list channel task failed: {}", e.what()));
    }
    timer.expires_after(kPeriod);
    boost::system::error_code ec;
    // redirect_error makes a failed or cancelled wait return instead of throwing, so the loop goes
    // on.
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
}

}  // namespace

boost::asio::awaitable<void> spawn_task(db::PoolPtr pool) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Detached, so this coroutine completes at once and the loop owns the pool.
  boost::asio::co_spawn(ex, task_loop(std::move(pool)), boost::asio::detached);
}

}  // namespace iplist_feeds
