/*
 * Reads config.toml into a Config. read_whole loads the bytes and checks UTF-8, toml++ parses them
 * into a table, and the map_ functions walk that table field by field. Any field that is missing,
 * has the wrong type or is out of range throws a Fault carrying the node's position. parse catches
 * both toml++ parse errors and Fault and turns each into one message through describe, which
 * quotes the failing line with a caret. try_load adds the file name to the message and logs
 * warnings for older keys only after a successful parse.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "app/fatal.hpp"
#include "logging/diag.hpp"
#include "util/utf8.hpp"

namespace config {
namespace {

constexpr std::string_view kTarget = "morvane::config";
constexpr std::string_view kPortWanted = "an integer 16-bit port (0 to 65535)";
constexpr std::string_view kCountWanted = "an unsigned 32-bit integer (0 to 4294967295)";
constexpr std::string_view kTextWanted = "a string";
// The element count named in the too-short message for the array form of `proxy`.
constexpr std::size_t kProxyFields = 5;

// A mapping fault, thrown inside parse() and turned into its description there.
struct Fault {
  toml::source_position pos;
  std::string text;
};

toml::source_position where(const toml::node& n) {
  auto p = n.source().begin;
  if (p.line == 0) p = {1, 1};
  return p;
}

std::string kind_of(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "a value";
  }
}

bool is_datetime(const toml::node& n) { return n.is_date() || n.is_time() || n.is_date_time(); }

[[noreturn]] void wrong_type(const toml::node& n, std::string_view wanted, std::string_view field,
                             std::string_view record) {
  throw Fault{where(n), fmt::format("found {} where {} is expected, for field `{}` of {}", kind_of(n),
                                    wanted, field, record)};
}

[[noreturn]] void missing(toml::source_position pos, std::string_view field, std::string_view record) {
  throw Fault{pos, fmt::format("missing field `{}` of {}", field, record)};
}

// Accepts only TOML integers within 0..max. A float such as 80.0 is a wrong-type fault, while -1
// or 70000 for a port is an out-of-range fault that names the value.
std::int64_t read_integer(const toml::node& n, std::int64_t max, std::string_view wanted,
                          std::string_view field, std::string_view record) {
  if (!n.is_integer()) wrong_type(n, wanted, field, record);
  const std::int64_t v = n.as_integer()->get();
  if (v < 0 || v > max)
    throw Fault{where(n), fmt::format("{} is out of range where {} is expected, for field `{}` of {}", v,
                                      wanted, field, record)};
  return v;
}

std::uint16_t read_port(const toml::node& n, std::string_view field, std::string_view record) {
  // The range check in read_integer guarantees that this narrowing cast keeps the value.
  return static_cast<std::uint16_t>(read_integer(n, 65535, kPortWanted, field, record));
}

std::uint32_t read_count(const toml::node& n, std::string_view field, std::string_view record) {
  return static_cast<std::uint32_t>(read_integer(n, 4294967295LL, kCountWanted, field, record));
}

std::string read_text(const toml::node& n, std::string_view field, std::string_view record) {
  if (!n.is_string()) wrong_type(n, kTextWanted, field, record);
  return n.as_string()->get();
}

// The elements of an array, or the fields of a table, looked up by position or by name.
struct Source {
  const toml::table* table = nullptr;
  const toml::array* array = nullptr;
  toml::source_position pos;

  // A table answers by key and ignores the index, and an array answers by index and ignores the
  // key. Past the array's end the result is null, which callers treat as an absent field.
  const toml::node* get(std::string_view key, std::size_t index) const {
    if (table) return table->get(key);
    if (array && index < array->size()) return array->get(index);
    return nullptr;
  }
};

// A value that must stand for a record: a table, an array in field order, or a date-time, which reads
// as a table without fields.
Source record_source(const toml::node& n, std::string_view field, std::string_view record) {
  // A date-time maps to this static empty table, so every field reads as absent: defaults apply,
  // and a required field raises a missing-field fault.
  static const toml::table empty;
  if (n.is_table()) return {n.as_table(), nullptr, where(n)};
  if (n.is_array()) return {nullptr, n.as_array(), where(n)};
  if (is_datetime(n)) return {&empty, nullptr, where(n)};
  // Names the record as the wanted kind, for example "found an integer where ProxyConfig is
  // expected, for field `proxy` of Config".
  wrong_type(n, record, field, "Config");
}

[[noreturn]] void too_short(const Source& s, std::string_view record, std::size_t fields) {
  throw Fault{s.pos, fmt::format("found an array of {} elements where {} with {} elements is expected, "
                                 "for field `proxy` of Config",
                                 s.array->size(), record, fields)};
}

// Fields are looked up in a fixed order: http_port 0, gui_port 1, gui_tls_port 2, geoip_db 3,
// acme_webroot 4. Example: proxy = [80, 8080] passes index 2, which is optional, but fails with
// the too-short fault at geoip_db because index 3 is absent.
ProxyConfig map_proxy(const toml::node& n) {
  constexpr std::string_view R = "ProxyConfig";
  const Source s = record_source(n, "proxy", R);
  ProxyConfig p;
  // In the array form every field without a default must be there; in a table only gui_port must.
  auto required_in_array = [&](const toml::node* v) {
    if (!v && s.array) too_short(s, R, kProxyFields);
  };
  const toml::node* v = s.get("http_port", 0);
  required_in_array(v);
  if (v) p.http_port = read_port(*v, "http_port", R);
  v = s.get("gui_port", 1);
  required_in_array(v);
  // In a table, a missing gui_port is reported at the table's own position, because there is no
  // node to point at.
  if (!v) missing(s.pos, "gui_port", R);
  p.gui_port = read_port(*v, "gui_port", R);
  // gui_tls_port keeps its default of 8443 when it is absent, in either form.
  if ((v = s.get("gui_tls_port", 2))) p.gui_tls_port = read_port(*v, "gui_tls_port", R);
  v = s.get("geoip_db", 3);
  required_in_array(v);
  if (v) p.geoip_db = read_text(*v, "geoip_db", R);
  if ((v = s.get("acme_webroot", 4))) p.acme_webroot = read_text(*v, "acme_webroot", R);
  return p;
}

LoggingConfig map_logging(const toml::node& n) {
  constexpr std::string_view R = "LoggingConfig";
  const Source s = record_source(n, "logging", R);
  LoggingConfig l;
  // Both logging fields are optional, so a short array or an empty table leaves the defaults in
  // place.
  if (const toml::node* v = s.get("dir", 0)) l.dir = read_text(*v, "dir", R);
  if (const toml::node* v = s.get("keep_days", 1)) l.keep_days = read_count(*v, "keep_days", R);
  return l;
}

Config map_config(const toml::table& root) {
  constexpr std::string_view R = "Config";
  Config c;
  const toml::node* proxy = root.get("proxy");
  // With no proxy node there is no position to report, so the fault points at the start of the
  // file.
  if (!proxy) missing({1, 1}, "proxy", R);
  c.proxy = map_proxy(*proxy);
  if (const toml::node* v = root.get("logging")) c.logging = map_logging(*v);
  if (const toml::node* v = root.get("secret")) c.secret = read_text(*v, "secret", R);
  if (const toml::node* v = root.get("database_url")) c.database_url = read_text(*v, "database_url", R);
  return c;
}

// "{fault} at line L, column C" and the quoted line with a caret under the column.
std::string describe(std::string_view text, toml::source_position pos, std::string_view fault) {
  std::string_view line;
  std::size_t start = 0;
  // Skips pos.line - 1 newlines to reach the start of the line. If the text has fewer lines, start
  // becomes npos and the quoted line stays empty.
  for (toml::source_index n = 1; n < pos.line && start != std::string_view::npos; ++n) {
    start = text.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  if (start != std::string_view::npos && start <= text.size()) {
    line = text.substr(start);
    line = line.substr(0, line.find('\n'));
    // Drops a trailing carriage return so that CRLF files quote cleanly.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  const std::string number = std::to_string(pos.line);
  const std::string gutter(number.size(), ' ');
  const std::string caret_pad(pos.column > 0 ? pos.column - 1 : 0, ' ');
  return fmt::format("{} at line {}, column {}\n {} | {}\n {} | {}^", fault, pos.line, pos.column, number,
                     line, gutter, caret_pad);
}

// Reads a whole file; on failure returns the system's description of the error.
util::Result<std::string> read_whole(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of child processes. The loop reads 8 KiB chunks until read
  // returns 0 and retries reads interrupted by a signal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::err(std::strerror(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close could overwrite it.
      const int e = errno;
      ::close(fd);
      return util::err(std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // UTF-8 is checked here, before toml++ sees the text, so invalid encoding is reported as a read
  // failure that names the file.
  if (!util::utf8::valid(out)) return util::err("the file is not valid UTF-8");
  return out;
}

// Each older key that is set logs one warning. acme_webroot warns only when it is non-blank after
// trimming, so an empty value stays silent.
void warn_older_keys(const Config& c) {
  if (c.secret)
    diag::warn(kTarget,
               "config.toml still sets 'secret'. It is ignored as of 0.4.2 — the cookie signing key is "
               "generated on first run and stored in the database. The line can be deleted.");
  if (c.proxy.http_port)
    diag::warn(kTarget,
               "config.toml still sets 'proxy.http_port'. It is ignored — the port a site is served on is "
               "that site's own Listen Port, set in the GUI. Port 80 is bound in any case, because Let's "
               "Encrypt validation always arrives there. The line can be deleted.");
  if (c.proxy.acme_webroot && !util::utf8::trim(*c.proxy.acme_webroot).empty())
    diag::warn(kTarget,
               "config.toml sets 'proxy.acme_webroot'. It is ignored — Morvane answers HTTP-01 challenges "
               "itself, in the proxy, and writes no files. Nothing needs to serve a directory. The line "
               "can be deleted.");
  if (c.database_url)
    diag::warn(kTarget, fmt::format("config.toml still sets 'database_url'. It is ignored as of 0.4.2 — set "
                                    "the DATABASE_URL environment variable instead. Using {}.",
                                    database_url()));
}

}  // namespace

std::string default_log_dir() { return "/var/log/morvane"; }

util::Result<Config> parse(std::string_view text) {
  try {
    const toml::table root = toml::parse(text);
    return map_config(root);
  } catch (const toml::parse_error& e) {
    auto pos = e.source().begin;
    // Applies the same zero-line rule as where().
    if (pos.line == 0) pos = {1, 1};
    return util::err(describe(text, pos, e.description()));
  } catch (const Fault& f) {
    return util::err(describe(text, f.pos, f.text));
  }
}

util::Result<Config> try_load(const std::string& path) {
  auto text = read_whole(path);
  if (!text) return util::err(fmt::format("Cannot read config file '{}': {}", path, text.error()));
  auto cfg = parse(*text);
  if (!cfg) return util::err(fmt::format("Cannot parse config file '{}': {}", path, cfg.error()));
  warn_older_keys(*cfg);
  return cfg;
}

Config load(const std::string& path) {
  auto cfg = try_load(path);
  if (!cfg) app::startup_failure(cfg.error());
  return std::move(cfg).value();
}

std::string database_url() {
  const char* v = std::getenv("DATABASE_URL");
  if (v) {
    std::string_view s(v);
    // A set but blank or non-UTF-8 value falls back to the default just as an unset one does. A
    // valid value is returned untrimmed.
    if (util::utf8::valid(s) && !util::utf8::trim(s).empty()) return std::string(s);
  }
  return "sqlite://morvane.db";
}

}  // namespace config
