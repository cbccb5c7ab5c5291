/*
 * Keeps one MaxMind-format country database for the whole process and lets it be replaced at run
 * time. Database::open copies bytes into an anonymous memory file, opens it through its /proc path
 * and checks it before handing out a shared, immutable reader. init picks the configured file, the
 * stored file or the built-in copy, and take publishes that reader with its source. country_of and
 * status read that snapshot under shared locks. install and revert take one mutex, rotate the
 * stored, new and previous files on disk, then call init again with the last configured path.
 */
#include "geo/geo.hpp"

#include <fcntl.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <system_error>

#include "config/config.hpp"
#include "embed_geodb.hpp"
#include "logging/diag.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"


namespace geo {

// Log target passed to every diag call in this file.
constexpr std::string_view kTarget = "morvane::geo";

// Owns the library handle. `opened` is set only after MMDB_open succeeds, so a failed open is
// never closed, and a database that fails its checks is closed when the Impl is dropped.
struct Database::Impl {
  MMDB_s mmdb{};
  bool opened = false;
  ~Impl() {
    if (opened) MMDB_close(&mmdb);
  }
};

Database::Database(std::unique_ptr<Impl> impl, Metadata meta) : impl_(std::move(impl)), meta_(std::move(meta)) {}
// Defined here, where Impl is complete, because the unique_ptr member needs Impl's destructor.
Database::~Database() = default;

namespace {

std::string trim(std::string_view s) { return std::string(util::utf8::trim(s)); }

// ASCII only: bytes outside a-z, including UTF-8 sequences, pass through unchanged, so "gb"
// becomes "GB".
std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// A file descriptor closed on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops until every byte is written, since write may take only part of the buffer. A call cut
// short by a signal (EINTR) is retried; any other error returns false and leaves errno for the
// caller.
bool write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads a whole file; the error text on failure.
util::Result<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return util::err(fmt::format("could not read {}: {}", p.string(), std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  // bad() catches a read error during the copy, after the file has opened.
  if (in.bad()) return util::err(fmt::format("could not read {}", p.string()));
  return ss.str();
}

// Writes a whole file, replacing it; the system error text on failure.
util::Status write_file(const std::filesystem::path& p, std::string_view bytes) {
  // Mode 0666 is narrowed by the process umask; O_TRUNC drops any earlier contents.
  Fd f{::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (f.fd < 0) return util::err(std::strerror(errno));
  if (!write_all(f.fd, bytes)) return util::err(std::strerror(errno));
  // The descriptor is taken out of the guard before closing, so the close result can be reported
  // and the guard does not close it a second time.
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return util::err(std::strerror(errno));
  return {};
}

// Only a present UTF-8 string counts; other types or missing data give nullopt. The string is
// built from data_size because the library's string is not NUL-terminated.
std::optional<std::string> utf8(const MMDB_entry_data_s& d) {
  if (!d.has_data || d.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  return std::string(d.utf8_string, d.data_size);
}

// Reads the metadata and proves the search tree by walking it for a few addresses.
util::Result<Metadata> check(MMDB_s& db) {
  Metadata m;
  // A missing database_type is rejected before it is copied into a std::string, which cannot be
  // built from a null pointer.
  if (!db.metadata.database_type) return util::err("the metadata has no database type");
  m.database_type = db.metadata.database_type;
  m.build_epoch = db.metadata.build_epoch;
  m.ip_version = db.metadata.ip_version;
  m.node_count = db.metadata.node_count;
  if (m.ip_version != 4 && m.ip_version != 6)
    return util::err(fmt::format("unsupported ip_version {}", m.ip_version));
  if (m.node_count == 0) return util::err("the search tree is empty");
  // Each probe is looked up and, when found, its entry is decoded in full, so a broken tree or
  // data section fails here and not on a later request. IPv6 probes are skipped for an IPv4-only
  // database, and a probe the library cannot parse (gai nonzero) is skipped rather than failing.
  for (const char* probe : {"1.1.1.1", "8.8.8.8", "2001:db8::1"}) {
    if (m.ip_version == 4 && std::strchr(probe, ':')) continue;
    int gai = 0, mmdb_err = MMDB_SUCCESS;
    MMDB_lookup_result_s r = MMDB_lookup_string(&db, probe, &gai, &mmdb_err);
    if (gai != 0) continue;
    if (mmdb_err != MMDB_SUCCESS) return util::err(MMDB_strerror(mmdb_err));
    if (r.found_entry) {
      MMDB_entry_data_list_s* list = nullptr;
      int st = MMDB_get_entry_data_list(&r.entry, &list);
      MMDB_free_entry_data_list(list);
      if (st != MMDB_SUCCESS) return util::err(MMDB_strerror(st));
    }
  }
  return m;
}

// The trimmed path last given to init, and the source of the loaded database.
std::shared_mutex g_reader_mutex;
// The published reader. Readers copy the shared_ptr under a shared lock, so a reader in use stays
// alive after take swaps in another.
DatabasePtr g_reader;
std::shared_mutex g_source_mutex;
Source g_source = Source::bundled;
std::shared_mutex g_configured_mutex;
std::string g_configured;
// Keeps an install and a revert from moving the same files at once.
std::mutex g_install_mutex;

// The built-in database is compiled in by cmake/geo.cmake.
util::Result<DatabasePtr> open_embedded() {
  // Only the first embedded file is used; an empty list is reported as an error rather than
  // indexed.
  auto files = embedded_geodb();
  if (files.empty()) return util::err("this build holds no built-in database");
  return Database::open(files[0].bytes);
}

// The directory of the database file (the working directory for a bare file name), beside which
// the update channels keep their folders.
std::filesystem::path database_dir() {
  const std::string url = config::database_url();
  std::string_view path = url;
  if (path.starts_with("sqlite://"))
    path.remove_prefix(9);
  else if (path.starts_with("sqlite:"))
    path.remove_prefix(7);
  auto parent = std::filesystem::path(std::string(path)).parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// replace_extension swaps only the last extension: "geo/country.mmdb" with ".mmdb.new" becomes
// "geo/country.mmdb.new".
std::filesystem::path with_ext(const std::filesystem::path& stored, const char* ext) {
  auto p = stored;
  p.replace_extension(ext);
  return p;
}

bool is_special(const boost::asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    if (a.to_v4().to_uint() == 0) return true;
    if (b[0] == 10 || b[0] == 127) return true;
    if (b[0] == 169 && b[1] == 254) return true;
    // The mask keeps the high nibble of the second byte: 172.31 gives 31 & 0xF0 = 16 and matches,
    // while 172.32 gives 32 and does not.
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return true;
    if (b[0] == 192 && b[1] == 168) return true;
    return false;
  }
  auto v6 = a.to_v6();
  if (v6.is_unspecified() || v6.is_loopback()) return true;
  // 0xFE keeps the top seven bits, so first bytes 0xFC and 0xFD both match.
  return (v6.to_bytes()[0] & 0xFE) == 0xFC;
}

// The reader and the source are set under their own locks, one after the other, reader first.
void take(DatabasePtr db, Source src) {
  {
    std::unique_lock lk(g_reader_mutex);
    g_reader = std::move(db);
  }
  std::unique_lock lk(g_source_mutex);
  g_source = src;
}

DatabasePtr current_reader() {
  std::shared_lock lk(g_reader_mutex);
  return g_reader;
}

// The caller holds g_install_mutex. The bytes are opened first only to reject an unreadable
// database before any file is touched. The opened copy is then dropped, and the load goes through
// init, which reads the files back.
util::Result<Status> install_locked(std::string bytes, Source source) {
  auto opened = Database::open(bytes);
  if (!opened) return util::err("that file is not a MaxMind-format database: " + opened.error());

  const auto stored = stored_path();
  const auto dir = stored.parent_path();
  if (dir.empty()) return util::err("no directory for the database");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return util::err(fmt::format("{}: {}", dir.string(), ec.message()));

  // The new bytes are written beside the stored file, the current file is renamed to the previous
  // name, and the new file is renamed into place, so the stored path itself is only ever the
  // target of a rename.
  const auto fresh = with_ext(stored, ".mmdb.new");
  if (auto w = write_file(fresh, bytes); !w) return util::err(fmt::format("{}: {}", fresh.string(), w.error()));
  if (std::filesystem::exists(stored, ec)) std::filesystem::rename(stored, with_ext(stored, ".mmdb.previous"), ec);
  std::filesystem::rename(fresh, stored, ec);
  if (ec) return util::err(fmt::format("{}: {}", stored.string(), ec.message()));
  (void)write_file(with_ext(stored, ".mmdb.source"), source_text(source));

  std::string configured;
  {
    std::shared_lock lk(g_configured_mutex);
    configured = g_configured;
  }
  // init is given the last configured path again, so when one is set it reloads that file and not
  // the stored one just written.
  init(configured);
  auto st = status();
  // status is nullopt only when init left no reader at all.
  if (!st) return util::err("the database was written but could not be read back");
  return *st;
}

}  // namespace

util::Result<DatabasePtr> Database::open(std::string_view bytes) {
  // MFD_CLOEXEC keeps the memory file out of child processes; the name is only a label.
  Fd mem{::memfd_create("morvane-geo", MFD_CLOEXEC)};
  if (mem.fd < 0) return util::err(fmt::format("could not make a memory file: {}", std::strerror(errno)));
  if (!write_all(mem.fd, bytes)) return util::err(fmt::format("could not fill a memory file: {}", std::strerror(errno)));
  auto impl = std::make_unique<Impl>();
  // The library opens files by path, so the memory file is reached through this process's
  // descriptor link.
  std::string path = fmt::format("/proc/self/fd/{}", mem.fd);
  int st = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &impl->mmdb);
  if (st != MMDB_SUCCESS) {
    // For an I/O error, errno still holds the system reason, and it is appended.
    if (st == MMDB_IO_ERROR) return util::err(fmt::format("{}: {}", MMDB_strerror(st), std::strerror(errno)));
    return util::err(MMDB_strerror(st));
  }
  impl->opened = true;
  // The mapping keeps the memory file alive; the descriptor closes with `mem`.
  auto meta = check(impl->mmdb);
  if (!meta) return util::err(meta.error());
  return DatabasePtr(new Database(std::move(impl), std::move(*meta)));
}

std::optional<std::string> Database::lookup(const boost::asio::ip::address& a) const {
  MMDB_s* db = const_cast<MMDB_s*>(&impl_->mmdb);
  int mmdb_err = MMDB_SUCCESS;
  MMDB_lookup_result_s r;
  // The address is passed in its own family as given: an IPv4 address as sockaddr_in, and anything
  // else, including IPv4-mapped IPv6, as sockaddr_in6.
  if (a.is_v4()) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    auto b = a.to_v4().to_bytes();
    std::memcpy(&sa.sin_addr, b.data(), 4);
    r = MMDB_lookup_sockaddr(db, reinterpret_cast<const sockaddr*>(&sa), &mmdb_err);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    auto b = a.to_v6().to_bytes();
    std::memcpy(&sa.sin6_addr, b.data(), 16);
    r = MMDB_lookup_sockaddr(db, reinterpret_cast<const sockaddr*>(&sa), &mmdb_err);
  }
  // A failed lookup and an address with no record both give nullopt.
  if (mmdb_err != MMDB_SUCCESS || !r.found_entry) return std::nullopt;

  MMDB_entry_data_s d{};
  if (MMDB_get_value(&r.entry, &d, "country", "iso_code", nullptr) == MMDB_SUCCESS) {
    if (auto code = utf8(d); code && !code->empty()) return upper(std::move(*code));
  }
  // A record with a `country` map but no usable code has no country.
  MMDB_entry_data_s c{};
  if (MMDB_get_value(&r.entry, &c, "country", nullptr) == MMDB_SUCCESS && c.has_data && c.type == MMDB_DATA_TYPE_MAP)
    return std::nullopt;
  // Only records without a country map reach here; `d` is reused for the top-level country_code.
  if (MMDB_get_value(&r.entry, &d, "country_code", nullptr) == MMDB_SUCCESS) {
    if (auto code = utf8(d); code && !code->empty()) return upper(std::move(*code));
  }
  return std::nullopt;
}

std::string_view source_text(Source s) {
  switch (s) {
    case Source::bundled: return "bundled";
    case Source::configured: return "configured";
    case Source::channel: return "channel";
    case Source::uploaded: return "uploaded";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "bundled";
}

// One body serves both JSON types; an absent built or age_days becomes JSON null, not a missing
// key.
template <class J>
static void fill_json(J& j, const Status& s) {
  j = J::object();
  j["source"] = std::string(source_text(s.source));
  j["verified"] = s.verified;
  j["database_type"] = s.database_type;
  j["built"] = s.built ? J(*s.built) : J(nullptr);
  j["age_days"] = s.age_days ? J(*s.age_days) : J(nullptr);
  j["ip_version"] = s.ip_version;
  j["nodes"] = s.nodes;
}
void to_json(nlohmann::ordered_json& j, const Status& s) { fill_json(j, s); }
void to_json(nlohmann::json& j, const Status& s) { fill_json(j, s); }

// For the database file "data/app.db" this is "data/geo/country.mmdb".
std::filesystem::path stored_path() { return database_dir() / "geo" / "country.mmdb"; }

// A missing or unreadable source file, or any text but "channel", gives uploaded; configured and
// bundled never come from here.
Source stored_source() {
  auto text = read_file(with_ext(stored_path(), ".mmdb.source"));
  if (text && trim(*text) == "channel") return Source::channel;
  return Source::uploaded;
}

DatabasePtr embedded() {
  auto r = open_embedded();
  return r ? *r : nullptr;
}

// The trimmed path is recorded first, so install_locked can later reload with the same choice. A
// configured path that fails falls back to the built-in copy, not to the stored file.
bool init(std::string_view configured_in) {
  std::string configured = trim(configured_in);
  {
    std::unique_lock lk(g_configured_mutex);
    g_configured = configured;
  }
  DatabasePtr chosen;
  Source src = Source::bundled;
  bool want_bundled = false;
  if (!configured.empty()) {
    auto bytes = read_file(configured);
    auto db = bytes ? Database::open(*bytes) : util::Result<DatabasePtr>(util::err(bytes.error()));
    if (db) {
      diag::info(kTarget, "GeoIP: loaded the database named in config.toml", {{"path", configured}});
      chosen = *db;
      src = Source::configured;
    } else {
      diag::warn(kTarget,
                 fmt::format("GeoIP: could not load the database named in config.toml ({}); falling back", db.error()),
                 {{"path", configured}});
      want_bundled = true;
    }
  } else {
    auto path = stored_path();
    auto bytes = read_file(path);
    auto db = bytes ? Database::open(*bytes) : util::Result<DatabasePtr>(util::err(bytes.error()));
    if (db) {
      diag::info(kTarget, "GeoIP: loaded the stored database", {{"path", path.string()}});
      chosen = *db;
      src = stored_source();
    } else {
      diag::info(kTarget, "GeoIP: using the bundled DB-IP Lite country database");
      want_bundled = true;
    }
  }
  // When the built-in copy also fails, chosen stays null and take clears the reader, so lookups
  // give nullopt and init returns false. The source is still set to bundled.
  if (want_bundled) {
    auto db = open_embedded();
    if (db) {
      chosen = *db;
    } else {
      diag::error(kTarget, fmt::format("GeoIP: bundled database failed to load: {}", db.error()));
    }
    src = Source::bundled;
  }
  bool loaded = chosen != nullptr;
  take(std::move(chosen), src);
  return loaded;
}

std::optional<std::string> country_of(const boost::asio::ip::address& a) {
  // Special addresses return before the reader is fetched.
  if (is_special(a)) return std::nullopt;
  // The local copy keeps this database alive for the lookup even if init swaps the reader
  // meanwhile.
  auto db = current_reader();
  if (!db) return std::nullopt;
  return db->lookup(a);
}

std::optional<Status> status() {
  auto db = current_reader();
  if (!db) return std::nullopt;
  Status s;
  {
    std::shared_lock lk(g_source_mutex);
    s.source = g_source;
  }
  s.verified = s.source == Source::bundled || s.source == Source::channel;
  const auto& m = db->metadata();
  s.database_type = m.database_type;
  s.ip_version = m.ip_version;
  s.nodes = m.node_count;
  // Dates past the year 9999 are not shown.
  constexpr uint64_t kLastSecond = 253402300799ULL;
  if (m.build_epoch <= kLastSecond) {
    auto built = date::sys_seconds(std::chrono::seconds(static_cast<int64_t>(m.build_epoch)));
    s.built = date::format("%Y-%m-%d", date::floor<date::days>(built));
    auto now = std::chrono::time_point_cast<std::chrono::seconds>(util::now());
    // Whole days come from integer division: 200000 seconds after the build gives 2.
    s.age_days = (now.time_since_epoch().count() - static_cast<int64_t>(m.build_epoch)) / 86400;
  }
  return s;
}

util::Result<Status> install(std::string bytes, Source source) {
  std::lock_guard lk(g_install_mutex);
  return install_locked(std::move(bytes), source);
}

util::Result<Status> revert() {
  std::lock_guard lk(g_install_mutex);
  // A missing or unreadable previous file fails here, before anything changes.
  const auto previous = with_ext(stored_path(), ".mmdb.previous");
  auto bytes = read_file(previous);
  if (!bytes) return util::err("there is no earlier database to go back to");
  // install_locked renames the current stored file to the previous name, so the file just read is
  // replaced by the database being left.
  auto st = install_locked(std::move(*bytes), stored_source());
  if (!st) return st;
  // The previous file now holds the database just replaced: one step back only.
  std::error_code ec;
  std::filesystem::remove(previous, ec);
  return st;
}

}  // namespace geo
