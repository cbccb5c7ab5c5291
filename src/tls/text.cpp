/*
 * Walks UTF-8 text one code point at a time with decode, and builds case mapping, trimming and
 * list splitting on that walk. A byte that does not start a complete sequence is treated as one
 * opaque character: the case mappers copy it unchanged, trim counts it as text rather than space,
 * and split_list keeps it inside the current piece. Case mapping outside ASCII goes through a
 * single C.UTF-8 locale created on first use.
 */
#include "tls/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "util/utf8.hpp"

namespace tls::text {
namespace {

// Decodes one UTF-8 character at s[i]; returns its code point and advances i, or -1 for a bad byte
// (which then advances by one so the byte is copied through).
long decode(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4; a
  // continuation byte or 0xF8 and above gives 0, a bad byte.
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return -1;
  }
  long cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    // Each continuation byte adds six bits; for 0xC3 0xA9 the lead gives 0x03, then (0x03 << 6) |
    // 0x29 is 0xE9.
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

// The Unicode White_Space property.
bool is_space(long cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Case mapping through the C.UTF-8 locale, independent of the process locale.
locale_t utf8_locale() {
  // Made once for the process; when the locale is unavailable this is null and the mappers leave
  // non-ASCII code points unchanged.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

template <class F>
std::string map_chars(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    long cp = decode(s, i);
    if (cp < 0) {
      // Copies only the bad byte; decode has already moved i by one, so the next byte is decoded
      // afresh.
      out += s[start];
      continue;
    }
    util::utf8::append(out, static_cast<char32_t>(f(cp)));
  }
  return out;
}

long to_lower(long cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  auto loc = utf8_locale();
  return loc ? static_cast<long>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
}

long to_upper(long cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  auto loc = utf8_locale();
  return loc ? static_cast<long>(towupper_l(static_cast<wint_t>(cp), loc)) : cp;
}

}  // namespace

std::string lower(std::string_view s) { return map_chars(s, to_lower); }
std::string upper(std::string_view s) { return map_chars(s, to_upper); }

std::string trim(std::string_view s) {
  size_t i = 0, first = std::string_view::npos, last_end = 0;
  while (i < s.size()) {
    size_t start = i;
    long cp = decode(s, i);
    // Space characters never move last_end, so trailing white space falls outside the kept range.
    if (cp >= 0 && is_space(cp)) continue;
    if (first == std::string_view::npos) first = start;
    last_end = i;
  }
  if (first == std::string_view::npos) return {};
  // For "  ab " first is 2 and last_end is 4, giving "ab".
  return std::string(s.substr(first, last_end - first));
}

std::vector<std::string> split_list(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    long cp = decode(s, i);
    // For "a,, b" the double comma and the space each end a piece, and empty pieces are skipped,
    // giving "a" and "b".
    if (cp >= 0 && (cp == ',' || is_space(cp))) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.append(s.substr(start, i - start));
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace tls::text
