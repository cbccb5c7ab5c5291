/*
 * Indexes the compiled-in templates and static files into tables that are built on first use, and
 * renders stored UTC times for the "utc" filter. Table copies each embedded entry into a File and
 * maps its path to it: templates are typed text/html, other files by extension. UtcTime::render
 * uses parse_time to read a value and format_time to write it back out. template_engine_from
 * checks the templates and registers the filter and function before loading them. serve_static
 * resolves requests against the static table and picks a cache policy from the path prefix.
 */
#include "assets/assets.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_map>

#include "embed_static.hpp"
#include "embed_templates.hpp"
#include "util/utf8.hpp"

namespace assets {
namespace {

// by_path holds pointers into files, so files is filled completely before any pointer is taken and
// never grows afterwards. The keys are views of each File's path. With duplicate names, emplace
// keeps the first entry.
struct Table {
  std::vector<File> files;
  std::unordered_map<std::string_view, const File*> by_path;

  explicit Table(std::span<const EmbeddedFile> embedded, bool html) {
    files.reserve(embedded.size());
    for (const auto& e : embedded) files.push_back({e.name, html ? "text/html" : mime_for(e.name), e.bytes});
    for (const auto& f : files) by_path.emplace(f.path, &f);
  }

  const File* get(std::string_view path) const {
    // A path with backslashes is copied and normalised before lookup, so "a\b.css" finds
    // "a/b.css". A path without backslashes is looked up as it is.
    if (path.find('\\') != std::string_view::npos) {
      std::string p(path);
      std::replace(p.begin(), p.end(), '\\', '/');
      auto it = by_path.find(p);
      return it == by_path.end() ? nullptr : it->second;
    }
    auto it = by_path.find(path);
    return it == by_path.end() ? nullptr : it->second;
  }
};

const Table& template_table() {
  // Function-local static: built on the first call, and C++ initialises it only once even under
  // concurrent callers.
  static const Table t(embedded_templates(), true);
  return t;
}

const Table& static_table() {
  static const Table t(embedded_static(), false);
  return t;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// ------------------------------------------------------------------ the utc filter

struct Parsed {
  date::sys_seconds time;
  // True when the input carried seconds; this decides whether the rendered text shows them and
  // whether data-s is set.
  bool seconds;
};

// Reads exactly n decimal digits starting at pos, for example "0042" gives 42. It fails on a short
// string or a non-digit, and then leaves out unchanged.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// "YYYY-MM-DD?HH:MM" at the start of `s`, with `sep` between date and time.
std::optional<date::sys_seconds> date_hour_minute(std::string_view s, bool t_sep) {
  int y, mo, d, h, mi;
  if (!digits(s, 0, 4, y) || s.size() < 16 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi))
    return std::nullopt;
  // With t_sep the separator may be 'T' or 't'; without it, only a single space is accepted.
  if (t_sep ? (s[10] != 'T' && s[10] != 't') : s[10] != ' ') return std::nullopt;
  date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)), date::day(static_cast<unsigned>(d))};
  // ymd.ok() rejects impossible calendar days such as month 2 day 30. Hour and minute are
  // range-checked by hand.
  if (!ymd.ok() || h > 23 || mi > 59) return std::nullopt;
  return date::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi);
}

// The RFC 3339 form is tried first. After the seconds, any fraction is skipped, not rounded. The
// string must then end exactly at 'Z' or at a ±HH:MM offset. If that ending does not match,
// control falls through to the space-separated forms, which reject a 'T'.
std::optional<Parsed> parse_time(std::string_view s) {
  int sec;
  // (a) RFC 3339: date "T" time, seconds, optional fraction, then "Z" or an offset.
  if (auto base = date_hour_minute(s, true); base && s.size() >= 20 && s[16] == ':' && digits(s, 17, 2, sec) &&
                                             sec <= 59) {
    size_t p = 19;
    if (p < s.size() && s[p] == '.') {
      size_t q = p + 1;
      while (q < s.size() && s[q] >= '0' && s[q] <= '9') ++q;
      // A '.' with no digits after it rejects the whole value at once.
      if (q == p + 1) return std::nullopt;
      p = q;
    }
    auto t = *base + std::chrono::seconds(sec);
    if (p + 1 == s.size() && (s[p] == 'Z' || s[p] == 'z')) return Parsed{t, true};
    int oh, om;
    if (p + 6 == s.size() && (s[p] == '+' || s[p] == '-') && digits(s, p + 1, 2, oh) && s[p + 3] == ':' &&
        digits(s, p + 4, 2, om) && oh <= 23 && om <= 59) {
      auto off = std::chrono::hours(oh) + std::chrono::minutes(om);
      // A positive offset is subtracted to reach UTC: 10:00:00+02:00 becomes 08:00:00.
      return Parsed{s[p] == '+' ? t - off : t + off, true};
    }
  }
  // (b) "%Y-%m-%d %H:%M:%S" and (c) "%Y-%m-%d %H:%M", both UTC.
  if (auto base = date_hour_minute(s, false)) {
    // Exactly 16 characters is minute precision, so seconds is false.
    if (s.size() == 16) return Parsed{*base, false};
    if (s.size() == 19 && s[16] == ':' && digits(s, 17, 2, sec) && sec <= 59)
      return Parsed{*base + std::chrono::seconds(sec), true};
  }
  return std::nullopt;
}

// Strips ASCII whitespace from both ends; the result still views the caller's string.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// The first suffix that matches wins, and matching is case-sensitive, so "A.CSS" gets
// "application/octet-stream".
std::string_view mime_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".css", "text/css"},          {".js", "text/javascript"},       {".png", "image/png"},
      {".svg", "image/svg+xml"},     {".md", "text/markdown"},         {".woff2", "font/woff2"},
      {".woff", "application/font-woff"}, {".html", "text/html"},      {".json", "application/json"},
      {".txt", "text/plain"},        {".ico", "image/x-icon"},
  };
  for (const auto& [ext, type] : types)
    if (ends_with(path, ext)) return type;
  return "application/octet-stream";
}

std::span<const File> Templates::files() { return template_table().files; }
const File* Templates::get(std::string_view path) { return template_table().get(path); }
std::span<const File> Static::files() { return static_table().files; }
const File* Static::get(std::string_view path) { return static_table().get(path); }

std::string_view version_text() { return MORVANE_VERSION; }

namespace {

// Writes the last two decimal digits of v: 7 gives "07" and 123 gives "23". It returns the
// position after them so calls can be chained.
char* two(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// The calendar fields of a time, worked out once for the three places a value shows them.
struct Fields {
  int year;
  unsigned month, day, hour, minute, second;
};

Fields fields_of(date::sys_seconds t) {
  auto days = date::floor<date::days>(t);
  date::year_month_day ymd(days);
  date::hh_mm_ss<std::chrono::seconds> hms(t - days);
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(hms.hours().count()), static_cast<unsigned>(hms.minutes().count()),
          static_cast<unsigned>(hms.seconds().count())};
}

// "%Y-%m-%d", then `sep`, then "%H:%M" and, when asked, ":%S". Written by hand: this runs for every
// time on a page, and stream formatting costs more than the rest of a table row.
void format_time(std::string& out, const Fields& f, char sep, bool seconds) {
  // Years from 0 to 9999 are written as four zero-padded digits: 42 gives "0042", as "00" from
  // 42/100 and then "42". Any other year goes through to_string, unpadded.
  if (f.year < 0 || f.year > 9999) {
    out += std::to_string(f.year);
  } else {
    char b[4];
    two(two(b, static_cast<unsigned>(f.year / 100)), static_cast<unsigned>(f.year % 100));
    out.append(b, 4);
  }
  // The longest tail, "-MM-DD?HH:MM:SS", is 15 characters, so 16 bytes is enough.
  char buf[16];
  char* p = buf;
  *p++ = '-';
  p = two(p, f.month);
  *p++ = '-';
  p = two(p, f.day);
  *p++ = sep;
  p = two(p, f.hour);
  *p++ = ':';
  p = two(p, f.minute);
  if (seconds) {
    *p++ = ':';
    p = two(p, f.second);
  }
  out.append(buf, static_cast<size_t>(p - buf));
}

}  // namespace

// The datetime attribute always carries seconds and a 'Z'. The title and visible text show seconds
// only when the input had them. For example, a minute-precision input gets ":00Z" in datetime, no
// data-s, and HH:MM followed by " UTC" in the text.
std::string UtcTime::render(const nlohmann::json& value) {
  if (!value.is_string()) return "";
  std::string_view text = trim(value.get_ref<const std::string&>());
  if (text.empty()) return "";
  auto parsed = parse_time(text);
  if (!parsed) return tmpl::escape_html(text);
  const Fields f = fields_of(parsed->time);
  std::string out;
  out.reserve(128);
  out += "<time class=\"ts\" datetime=\"";
  format_time(out, f, 'T', true);
  out += "Z\"";
  if (parsed->seconds) out += " data-s=\"1\"";
  out += " title=\"";
  format_time(out, f, ' ', parsed->seconds);
  out += " UTC\">";
  format_time(out, f, ' ', parsed->seconds);
  out += " UTC</time>";
  return out;
}

// The result can be marked safe because render either HTML-escapes unparsed text or builds markup
// from digits alone.
util::Result<tmpl::Value> UtcTime::operator()(const tmpl::Input& input, const std::vector<tmpl::Value>&) const {
  tmpl::Value out;
  out.data = render(input.data);
  out.safe = true;
  return out;
}

// safe keeps its default, so the engine treats the version like any other value.
util::Result<tmpl::Value> app_version(const std::vector<tmpl::Value>&) {
  tmpl::Value out;
  out.data = std::string(version_text());
  return out;
}

util::Result<std::shared_ptr<const tmpl::Engine>> template_engine_from(std::span<const File> templates) {
  std::vector<std::pair<std::string, std::string>> list;
  list.reserve(templates.size());
  for (const auto& f : templates) {
    // The first template that is not valid UTF-8 stops the build, and its path appears in the
    // message.
    if (!util::utf8::valid(f.bytes)) return util::err(fmt::format("template {} is not valid UTF-8", f.path));
    list.emplace_back(std::string(f.path), std::string(f.bytes));
  }
  if (list.empty()) return util::err("no templates were embedded — the build did not include templates/");
  auto engine = std::make_shared<tmpl::Engine>();
  // Filters are known before parsing so that a misspelt filter fails the build of the engine.
  engine->add_function("version", app_version);
  engine->add_filter("utc", UtcTime{});
  if (auto st = engine->add_templates(list); !st) return util::err(st.error());
  return std::shared_ptr<const tmpl::Engine>(std::move(engine));
}

util::Result<std::shared_ptr<const tmpl::Engine>> template_engine() { return template_engine_from(Templates::files()); }

http::Response serve_static(std::string_view path) {
  http::Response not_found;
  not_found.status = 404;
  // Any path containing "..", even inside a file name such as "a..b", gets a 404 before lookup.
  if (path.find("..") != std::string_view::npos) return not_found;
  // Only paths whose first seven characters are "vendor/" may be cached for a day. Shorter paths
  // simply compare unequal.
  std::string_view cache = path.substr(0, 7) == "vendor/" ? "public, max-age=86400" : "no-cache";
  const File* f = Static::get(path);
  if (!f) return not_found;
  http::Response r;
  r.status = 200;
  r.set("Content-Type", f->mime);
  r.set("Cache-Control", cache);
  r.body.assign(f->bytes.data(), f->bytes.size());
  return r;
}

}  // namespace assets
