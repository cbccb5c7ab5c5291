/*
 * Turns a sqlite: URL into PoolOptions. parse_url strips the scheme, splits off the query at the
 * first '?', percent-decodes the path and each key and value, and applies the options left to
 * right. Flags start as read-write with create; an in-memory database is refused at the end
 * whether it came from the path or from mode=memory. Only an immutable request turns the path into
 * a file: URI with SQLITE_OPEN_URI; otherwise the decoded path is passed as a plain filename with
 * that flag cleared.
 */
#include "db/url.hpp"

#include <fmt/format.h>

#include <string>

#include "util/hex.hpp"

namespace db {
namespace {

// Decodes each %XY into one byte and copies other bytes as they are; '+' stays '+'. A '%' without
// two hex digits after it fails, as in 'a%2' or 'a%zz'. Example: 'my%20db' becomes 'my db'.
util::Result<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 1 < s.size() ? util::hex_value(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? util::hex_value(s[i + 2]) : -1;
    if (i + 2 >= s.size() || hi < 0 || lo < 0) {
      return util::err(fmt::format("invalid percent-encoding in '{}'", s));
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The path as a SQLite URI path: only the characters that end or escape a URI path are encoded.
std::string uri_path(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

util::Result<PoolOptions> parse_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("sqlite://")) {
    rest = url.substr(9);
  } else if (url.starts_with("sqlite:")) {
    rest = url.substr(7);
  } else if (url.starts_with(":memory:")) {
    // The bare in-memory name is a URL of its own; it is refused below with the reason.
    rest = url;
  } else {
    return util::err("the URL must begin with sqlite:// or sqlite:");
  }
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  auto path = percent_decode(rest);
  if (!path) return util::err(path.error());
  if (path->empty()) return util::err("the URL names no database file");

  PoolOptions o;
  o.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  bool immutable = false;
  bool memory = *path == ":memory:";
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs, as in 'a=1&&b=2', are skipped. A key without '=' gets an empty value, which
    // every option below refuses.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq));
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key) return util::err(key.error());
    if (!value) return util::err(value.error());
    const std::string& k = *key;
    const std::string& v = *value;
    auto bad = [&] { return util::err(fmt::format("invalid value '{}' for option '{}'", v, k)); };
    if (k == "mode") {
      if (v == "ro") {
        // Assigns the whole flag set, so option order matters: '?cache=shared&mode=ro' ends with
        // SQLITE_OPEN_READONLY alone, while '?mode=ro&cache=shared' keeps both.
        o.flags = SQLITE_OPEN_READONLY;
      } else if (v == "rw" || v == "rwc") {
        // Create-if-missing stays on whatever the URL asks.
        o.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      } else if (v == "memory") {
        memory = true;
      } else {
        return bad();
      }
    } else if (k == "cache") {
      if (v == "shared") {
        o.flags = (o.flags & ~SQLITE_OPEN_PRIVATECACHE) | SQLITE_OPEN_SHAREDCACHE;
      } else if (v == "private") {
        o.flags = (o.flags & ~SQLITE_OPEN_SHAREDCACHE) | SQLITE_OPEN_PRIVATECACHE;
      } else {
        return bad();
      }
    } else if (k == "immutable") {
      if (v == "true" || v == "1") {
        immutable = true;
      } else if (v == "false" || v == "0") {
        immutable = false;
      } else {
        return bad();
      }
    } else if (k == "vfs") {
      if (v.empty()) return bad();
      o.vfs = v;
    } else {
      return util::err(fmt::format("unknown query option '{}'", k));
    }
  }
  if (memory) {
    return util::err(
        "an in-memory database cannot be shared by the connection pool; give the path of a database file");
  }
  // Only an immutable database needs the URI form; a plain path never reads as a URI.
  if (immutable) {
    o.path = "file:" + uri_path(*path) + "?immutable=1";
    o.flags |= SQLITE_OPEN_URI;
  } else {
    o.path = *path;
    o.flags &= ~SQLITE_OPEN_URI;
  }
  return o;
}

}  // namespace db
