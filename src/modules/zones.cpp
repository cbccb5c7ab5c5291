/*
 * Builds the texts that WAF rules are matched against and the normalised request path. zone_texts
 * joins the path and query, takes the body and gathers the headers, then sends each text through
 * zone_text. zone_text layers the byte decoders (percent, "%u", entity, JS and CSS escapes, null
 * removal) and keeps each distinct result through push_unique. Each decoder ends in lossy_utf8, so
 * every variant it adds is valid UTF-8. normalised_path first checks the text against a
 * placeholder authority in authority_parses, then resolves dot segments and percent-encodes the
 * path.
 */
#include "modules/zones.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace modules::waf {

namespace {

// Depends on util::hex_value giving a negative value for a non-hex byte.
bool is_hex(unsigned char c) { return util::hex_value(c) >= 0; }
// Lowers ASCII only; bytes 0x80 and above pass unchanged, so no locale is involved.
unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }
bool has(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

// Low byte of a four-hex-digit code, with the fullwidth block U+FFxx folded onto ASCII.
char u_escape_byte(std::string_view four) {
  // Callers have already checked that all four characters are hex digits. Only the last two digits
  // count unless the first two are "ff": "0041" and "1241" both give 0x41.
  int d3d4 = util::hex_value(four[2]) * 16 + util::hex_value(four[3]);
  bool ff = lower(four[0]) == 'f' && lower(four[1]) == 'f';
  // "FF21" gives 0x21 + 0x20 = 0x41 ('A'), and the mask wraps "FFE0" to 0x100 & 0xFF = 0.
  return static_cast<char>(ff ? (d3d4 + 0x20) & 0xFF : d3d4);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 prefix of `s`.
size_t valid_prefix(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    // Skip ASCII eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // The mask tests the high bit of all eight bytes; one non-ASCII byte ends the fast loop and
      // the byte-by-byte path takes over at that word.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t need;
    // These bounds limit only the first continuation byte: E0 and F0 exclude overlong forms, ED
    // excludes surrogates and F4 excludes code points above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // C0, C1, F5 to FF and stray continuation bytes 0x80 to 0xBF are never valid leads.
      return i;
    }
    // The sequence needs bytes i through i+need, so a lone "\xC3" in the last position ends the
    // valid prefix there.
    if (i + need >= n) return i;
    auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return i;
    for (size_t k = 2; k <= need; ++k) {
      auto bk = static_cast<unsigned char>(s[i + k]);
      if (bk < 0x80 || bk > 0xBF) return i;
    }
    i += need + 1;
  }
  return n;
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  size_t ok = valid_prefix(s);
  // Valid input is returned as one copy with no per-byte work.
  if (ok == s.size()) return std::string(s);
  std::string out(s.substr(0, ok));
  // The extra room is there because each replacement turns one bad byte into three output bytes.
  out.reserve(s.size() + 8);
  // The decoder of the Encoding standard: each maximal subpart of an invalid sequence gives one U+FFFD.
  int needed = 0, seen = 0;
  uint32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  for (size_t i = ok; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // needed == 0 means the next byte must be a lead byte.
    if (needed == 0) {
      ++i;
      if (b < 0x80) {
        out.push_back(static_cast<char>(b));
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        out += kReplacement;
      }
      continue;
    }
    // "\xE0\x80" gives two replacements: 0x80 fails E0's lower bound 0xA0, then it is read again
    // as a lead and is itself invalid.
    if (b < lo || b > hi) {
      // The byte is not consumed: it starts over after the replacement.
      needed = seen = 0;
      cp = 0;
      lo = 0x80;
      hi = 0xBF;
      out += kReplacement;
      continue;
    }
    ++i;
    lo = 0x80;
    hi = 0xBF;
    // Six payload bits are added for each continuation byte: "\xC3\xA9" gives 0x03, then (0x03 <<
    // 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      // The bounds checked above keep cp a Unicode scalar value.
      util::utf8::append(out, cp);
      needed = seen = 0;
      cp = 0;
    }
  }
  // A sequence cut off at the end of the text gives one replacement.
  if (needed != 0) out += kReplacement;
  return out;
}

void push_unique(VariantList& list, std::string text) {
  // The search is linear, and a list holds at most seven texts.
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

std::string percent_decode(std::string_view s) {
  if (!has(s, '%')) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t pct = s.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(s.data() + i, n - i);
      break;
    }
    out.append(s.data() + i, pct - i);
    // "%41" becomes 'A'. "%4" or "%zz" keep the '%', and only the '%' is consumed, so "%%41"
    // becomes "%A".
    if (pct + 2 < n && is_hex(s[pct + 1]) && is_hex(s[pct + 2])) {
      out.push_back(static_cast<char>(util::hex_value(s[pct + 1]) * 16 + util::hex_value(s[pct + 2])));
      i = pct + 3;
    } else {
      out.push_back('%');
      i = pct + 1;
    }
  }
  // Decoded bytes can be anything, including 0x00; a lone "%FF" ends up as one U+FFFD.
  return lossy_utf8(out);
}

std::string percent_u_decode(std::string_view s) {
  if (!has(s, '%')) return std::string(s);
  std::string out;
  out.reserve(s.size());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    size_t pct = s.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(s.data() + i, n - i);
      break;
    }
    out.append(s.data() + i, pct - i);
    i = pct;
    // "%u" is tried before the two-digit form. In "%u00", 'u' is not a hex digit, so the '%' is
    // kept as it is.
    if (i + 5 < n && (s[i + 1] == 'u' || s[i + 1] == 'U') && is_hex(s[i + 2]) && is_hex(s[i + 3]) &&
        is_hex(s[i + 4]) && is_hex(s[i + 5])) {
      out.push_back(u_escape_byte(s.substr(i + 2, 4)));
      i += 6;
    } else if (i + 2 < n && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(util::hex_value(s[i + 1]) * 16 + util::hex_value(s[i + 2])));
      i += 3;
    } else {
      out.push_back('%');
      ++i;
    }
  }
  return lossy_utf8(out);
}

namespace {

// True when the `name.size()` bytes at `at` spell `name`, ASCII case-insensitively.
bool iname_at(std::string_view s, size_t at, std::string_view name) {
  // Only `s` is lowered, so `name` must already be lowercase.
  if (at + name.size() > s.size()) return false;
  for (size_t k = 0; k < name.size(); ++k)
    if (lower(s[at + k]) != name[k]) return false;
  return true;
}

// Decodes the entity at s[i] == '&'; returns the bytes consumed (0 when it is not an entity).
size_t entity_at(std::string_view s, size_t i, char& byte) {
  const size_t n = s.size();
  // r counts the bytes after the '&'; the caller guarantees that s[i] is '&'.
  const size_t r = n - i - 1;
  if (r == 0) return 0;
  if (s[i + 1] == '#') {
    if (r == 1) return 0;
    bool hex = s[i + 2] == 'x' || s[i + 2] == 'X';
    size_t j = i + (hex ? 3 : 2);
    if (j >= n) return 0;
    uint64_t v = 0;
    size_t start = j;
    // Capping at 0xFFFFFFFF keeps a long digit run from overflowing. Only the low byte is kept, so
    // "&#x141" gives 'A' and consumes 6 bytes.
    constexpr uint64_t kMax = 0xFFFFFFFFull;
    while (j < n) {
      int d = hex ? util::hex_value(s[j]) : ((s[j] >= '0' && s[j] <= '9') ? s[j] - '0' : -1);
      if (d < 0) break;
      v = std::min(kMax, v * (hex ? 16 : 10) + static_cast<uint64_t>(d));
      ++j;
    }
    // "&#;" and "&#xg" are not entities; the '&' is then copied unchanged.
    if (j == start) return 0;
    if (j < n && s[j] == ';') ++j;
    byte = static_cast<char>(v & 0xFF);
    return j - i;
  }
  struct Named {
    std::string_view name;
    char byte;
  };
  // Names match as prefixes without a terminator, so "&amplifier" gives '&' followed by "lifier".
  // A lone 0xA0 from nbsp later becomes U+FFFD in lossy_utf8.
  static constexpr Named kNames[] = {{"quot", '"'}, {"amp", '&'}, {"gt", '>'}, {"lt", '<'}, {"nbsp", '\xA0'}};
  for (const auto& e : kNames) {
    if (r >= e.name.size() && iname_at(s, i + 1, e.name)) {
      size_t j = i + 1 + e.name.size();
      if (j < n && s[j] == ';') ++j;
      byte = e.byte;
      return j - i;
    }
  }
  return 0;
}

}  // namespace

std::string html_entity_decode(std::string_view s) {
  if (!has(s, '&')) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.data() + i, n - i);
      break;
    }
    out.append(s.data() + i, amp - i);
    char b = 0;
    // Decoded bytes are not scanned again: "&amp;lt;" becomes "&lt;", not "<".
    if (size_t used = entity_at(s, amp, b)) {
      out.push_back(b);
      i = amp + used;
    } else {
      out.push_back('&');
      i = amp + 1;
    }
  }
  return lossy_utf8(out);
}

std::string js_decode(std::string_view s) {
  if (!has(s, '\\')) return std::string(s);
  std::string out;
  out.reserve(s.size());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    if (s[i] != '\\') {
      size_t bs = s.find('\\', i);
      if (bs == std::string_view::npos) bs = n;
      out.append(s.data() + i, bs - i);
      i = bs;
      continue;
    }
    // A backslash at the very end is kept as it is.
    if (i + 1 == n) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    const char c = s[i + 1];
    // With too few hex digits the escape drops to the default case: "\x4" gives "x4".
    if ((c == 'x' || c == 'X') && i + 3 < n && is_hex(s[i + 2]) && is_hex(s[i + 3])) {
      out.push_back(static_cast<char>(util::hex_value(s[i + 2]) * 16 + util::hex_value(s[i + 3])));
      i += 4;
    } else if ((c == 'u' || c == 'U') && i + 5 < n && is_hex(s[i + 2]) && is_hex(s[i + 3]) &&
               is_hex(s[i + 4]) && is_hex(s[i + 5])) {
      out.push_back(u_escape_byte(s.substr(i + 2, 4)));
      i += 6;
    } else if (c >= '0' && c <= '7') {
      unsigned v = 0;
      size_t j = i + 1;
      while (j < n && j < i + 4 && s[j] >= '0' && s[j] <= '7') {
        v = v * 8 + static_cast<unsigned>(s[j] - '0');
        ++j;
      }
      out.push_back(static_cast<char>(v & 0xFF));
      i = j;
    } else {
      switch (c) {
        case 'a': out.push_back('\x07'); break;
        case 'b': out.push_back('\x08'); break;
        case 'f': out.push_back('\x0C'); break;
        case 'n': out.push_back('\x0A'); break;
        case 'r': out.push_back('\x0D'); break;
        case 't': out.push_back('\x09'); break;
        case 'v': out.push_back('\x0B'); break;
        // Any other escaped character stands for itself, so "\\" gives one backslash and "\'"
        // gives a quote.
        default: out.push_back(c); break;
      }
      i += 2;
    }
  }
  return lossy_utf8(out);
}

std::string css_unescape(std::string_view s) {
  if (!has(s, '\\')) return std::string(s);
  std::string out;
  out.reserve(s.size());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    if (s[i] != '\\') {
      size_t bs = s.find('\\', i);
      if (bs == std::string_view::npos) bs = n;
      out.append(s.data() + i, bs - i);
      i = bs;
      continue;
    }
    if (i + 1 == n) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    const char c = s[i + 1];
    if (c == '\r' || c == '\n') {
      // A CRLF or LFCR pair after the backslash is one continuation of 3 bytes; "\\\n\n" consumes
      // only the first newline.
      bool pair = i + 2 < n && (s[i + 2] == '\r' || s[i + 2] == '\n') && s[i + 2] != c;
      i += pair ? 3 : 2;
    } else if (is_hex(c)) {
      unsigned v = 0;
      size_t j = i + 1;
      // Takes at most six hex digits. "\41 b" gives "Ab", because the single space after the
      // escape belongs to it.
      while (j < n && j < i + 7 && is_hex(s[j])) {
        v = (v * 16 + static_cast<unsigned>(util::hex_value(s[j]))) & 0xFFFFFF;
        ++j;
      }
      out.push_back(static_cast<char>(v & 0xFF));
      if (j < n && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\f' || s[j] == '\r')) ++j;
      i = j;
    } else {
      out.push_back(c);
      i += 2;
    }
  }
  return lossy_utf8(out);
}

std::string remove_nulls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\0') out.push_back(c);
  return out;
}

VariantList zone_text(std::string_view raw, bool form) {
  // "+" counts only in form-encoded zones.
  const bool has_percent = has(raw, '%');
  const bool has_plus = form && has(raw, '+');
  // These are the bytes that make the entity, JS, CSS and null decoders worth running.
  auto special = [](std::string_view t) { return has(t, '&') || has(t, '\\') || has(t, '\0'); };
  // A text with nothing to decode is a one-item list.
  if (!special(raw) && !has_percent && !has_plus) return VariantList{std::string(raw)};

  VariantList list;
  list.reserve(7);
  // The raw text is always first and keeps any "+".
  list.emplace_back(raw);
  std::string base(raw);
  if (has_plus) std::replace(base.begin(), base.end(), '+', ' ');
  push_unique(list, base);
  std::string d1 = percent_decode(base);
  push_unique(list, d1);
  // Double decoding catches "%2541": d1 is "%41", and decoding again gives "A".
  push_unique(list, percent_decode(d1));
  bool has_u = false;
  // Scans base for a '%' followed by 'u' or 'U', stopping at the first one.
  for (size_t at = has_percent ? base.find('%') : std::string::npos; at != std::string::npos && !has_u;
       at = base.find('%', at + 1))
    has_u = at + 1 < base.size() && lower(base[at + 1]) == 'u';
  // Without "%u", the once-decoded text is reused; d1 is not read after this move.
  std::string u = has_u ? percent_u_decode(base) : std::move(d1);
  push_unique(list, u);
  // The test runs on the decoded text, so "%26lt%3B" (u is "&lt;") still reaches the entity
  // decoder.
  if (special(u)) {
    // Entities are decoded first here: "&#92;x41" becomes "\x41" and then "A". CSS unescaping sees
    // only backslashes left over after JS decoding.
    std::string t = js_decode(html_entity_decode(u));
    if (has(t, '\\')) t = css_unescape(t);
    if (has(t, '\0')) t = remove_nulls(t);
    push_unique(list, std::move(t));
    // The opposite order catches "\x26lt;", which becomes "&lt;" and then "<"; the first order
    // gives only "&lt;".
    push_unique(list, html_entity_decode(js_decode(u)));
  }
  return list;
}

std::string header_text(const std::vector<http::Header>& headers) {
  // A value with any byte outside tab and printable ASCII is dropped whole, not cleaned.
  auto acceptable = [](std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char ch) {
      auto b = static_cast<unsigned char>(ch);
      return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
  };
  std::string out;
  bool first = true;
  // done marks headers already placed by an earlier name group. Headers A:1, B:2, a:3 give "1 3
  // 2".
  std::vector<bool> done(headers.size(), false);
  for (size_t i = 0; i < headers.size(); ++i) {
    if (done[i]) continue;
    for (size_t j = i; j < headers.size(); ++j) {
      if (done[j] || !http::iequals(headers[j].name, headers[i].name)) continue;
      done[j] = true;
      // A rejected value is still marked done, so it is not looked at again.
      if (!acceptable(headers[j].value)) continue;
      // The space goes only between accepted values, so the text has no leading or trailing space.
      if (!first) out.push_back(' ');
      out += headers[j].value;
      first = false;
    }
  }
  return out;
}

ZoneTexts zone_texts(std::string_view path, const std::string* query, std::string_view body,
                     const std::vector<http::Header>& headers) {
  ZoneTexts z;
  // Path and query are made valid UTF-8 before they are joined.
  std::string url = lossy_utf8(path);
  std::string args = query ? lossy_utf8(*query) : std::string();
  // A null or empty query leaves the URL as the path alone.
  if (!args.empty()) {
    url.push_back('?');
    url += args;
  }
  z.url = zone_text(url, true);
  z.args = zone_text(args, true);
  z.body = zone_text(lossy_utf8(body), true);
  // The header text is not form-encoded, so '+' stays literal.
  z.headers = zone_text(header_text(headers), false);
  return z;
}

}  // namespace modules::waf

namespace modules::waf {

namespace {

constexpr std::string_view kPlaceholderHost = "host.invalid";

// Covers controls, space, DEL, every byte 0x80 and above, and " # < > ? ` { }. '%' is absent, so
// existing escapes pass through.
bool in_path_encode_set(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
         c == '{' || c == '}';
}

bool iequal_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool single_dot(std::string_view s) { return s == "." || iequal_ascii(s, "%2e"); }
bool double_dot(std::string_view s) {
  // The "%2e" forms match in any case: "%2E%2e" counts as "..".
  return s == ".." || iequal_ascii(s, ".%2e") || iequal_ascii(s, "%2e.") || iequal_ascii(s, "%2e%2e");
}

// The host of "http://<placeholder><text before the first / \ ? #>" must parse for the URL to parse.
bool authority_parses(std::string_view tail) {
  // The usual "/x" gives an empty tail and the bare placeholder host. ":99999" fails on the port,
  // so normalised_path returns the raw path.
  std::string auth = std::string(kPlaceholderHost) + std::string(tail);
  // Credentials end at the last "@".
  if (auto at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  if (auth.empty()) return false;
  std::string host = auth, port;
  // The first ':' starts the port, so "80:1" fails the digits check.
  if (auto colon = auth.find(':'); colon != std::string::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
  }
  if (host.empty()) return false;
  if (!port.empty()) {
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    // Leading zeros are skipped: "00080" is read as 80, and an all-zero port is accepted.
    size_t k = port.find_first_not_of('0');
    // More than five significant digits fails here, so stoul only ever sees five digits or fewer.
    if (k != std::string::npos && port.size() - k > 5) return false;
    if (k != std::string::npos && std::stoul(port.substr(k)) > 65535) return false;
  }
  // Percent escapes are decoded before the forbidden-character check, so "%2F" counts as '/'.
  std::string decoded = percent_decode(host);
  for (unsigned char c : decoded) {
    if (c <= 0x20 || c == 0x7F || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' ||
        c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|')
      return false;
  }
  // A host that ends in a number is read as IPv4, which the placeholder's letters never are.
  std::string_view h(decoded);
  // One trailing dot is dropped before the last label is found.
  if (h.size() > 1 && h.back() == '.') h.remove_suffix(1);
  auto dot = h.rfind('.');
  std::string_view last = dot == std::string_view::npos ? h : h.substr(dot + 1);
  // A tail of ".1" gives the host "host.invalid.1", whose last label is numeric, so the path is
  // returned raw.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // "0x" followed by hex digits, or by nothing, also counts as a number.
  if (last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x' &&
      std::all_of(last.begin() + 2, last.end(), [](char c) { return is_hex(c); }))
    return false;
  return true;
}

}  // namespace

std::string normalised_path(std::string_view raw) {
  std::string text = lossy_utf8(raw);
  // The URL parser drops tabs and newlines anywhere and trailing C0 controls and spaces.
  std::string in;
  in.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') in.push_back(c);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.pop_back();

  std::string_view s(in);
  size_t end_auth = s.find_first_of("/\\?#");
  if (end_auth == std::string_view::npos) end_auth = s.size();
  // The untouched raw bytes are returned, not the lossy text.
  if (!authority_parses(s.substr(0, end_auth))) return std::string(raw);
  s.remove_prefix(end_auth);
  if (auto stop = s.find_first_of("?#"); stop != std::string_view::npos) s = s.substr(0, stop);
  // s is now empty or begins with '/' or '\'.
  if (!s.empty()) s.remove_prefix(1);  // the path start state takes the leading "/" or "\"

  std::vector<std::string> segments;
  std::string buffer;
  // The extra pass at i == s.size() flushes the last segment.
  for (size_t i = 0;; ++i) {
    const bool at_end = i == s.size();
    const char c = at_end ? '\0' : s[i];
    if (at_end || c == '/' || c == '\\') {
      // ".." pops the previous segment but never goes above the root. At the end it leaves an
      // empty segment, so "/a/b/.." gives "/a/" and "/.." gives "/".
      if (double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (at_end) segments.emplace_back();
      } else if (single_dot(buffer)) {
        // "/a/./b" gives "/a/b"; a trailing "." keeps the trailing slash.
        if (at_end) segments.emplace_back();
      } else {
        // Empty segments stay, so "/a//b" is unchanged, and an empty path gives "/".
        segments.push_back(std::move(buffer));
      }
      buffer.clear();
      if (at_end) break;
      continue;
    }
    auto b = static_cast<unsigned char>(c);
    if (in_path_encode_set(b)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      buffer.push_back('%');
      // Uppercase hex: a space becomes "%20".
      buffer.push_back(kHex[b >> 4]);
      buffer.push_back(kHex[b & 15]);
    } else {
      buffer.push_back(c);
    }
  }
  std::string out;
  for (const auto& seg : segments) {
    out.push_back('/');
    out += seg;
  }
  return out;
}

}  // namespace modules::waf
