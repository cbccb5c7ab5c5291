/*
 * Decodes UTF-8 one scalar value at a time with strict checks, and builds validity testing and
 * white-space trimming on that decoder. append encodes a value into one to four bytes chosen by
 * its range.
 */
#include "util/utf8.hpp"

namespace util::utf8 {

// Callers must pass pos < s.size(), since the first byte is read unchecked. Lead bytes 0x80 to
// 0xC1 and 0xF5 to 0xFF leave len at 0 and fail. A sequence cut short by the end of s fails the
// bounds check before any continuation byte is read.
char32_t next(std::string_view s, std::size_t& pos, bool* ok) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (ok) *ok = true;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  }
  bool good = len > 0 && pos + len <= s.size();
  for (int i = 1; good && i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) good = false;
    c = (c << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: E0 80 80 decodes to 0, below 0x800. The 0x10FFFF limit catches F4
  // 90 80 80, which decodes to 0x110000.
  if (good && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) good = false;
  if (!good) {
    if (ok) *ok = false;
    ++pos;
    return b0;
  }
  pos += len;
  return c;
}

bool valid(std::string_view s) {
  std::size_t pos = 0;
  bool ok = true;
  while (pos < s.size()) {
    next(s, pos, &ok);
    if (!ok) return false;
  }
  return true;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The first loop stops at the first non-space or malformed character. The second moves end past
// every non-space or malformed character, so malformed bytes at either end are kept. An all-space
// string gives begin equal to size and an empty result.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t p = begin;
    bool ok = true;
    char32_t c = next(s, p, &ok);
    if (!ok || !is_space(c)) break;
    begin = p;
  }
  std::size_t end = begin;  // end of the last non-space character
  std::size_t p = begin;
  while (p < s.size()) {
    bool ok = true;
    char32_t c = next(s, p, &ok);
    if (!ok || !is_space(c)) end = p;
  }
  return s.substr(begin, end - begin);
}

// The branch follows the value's range: U+00E9 gives 0xC0|3 = C3 then 0x80|0x29 = A9.
void append(std::string& out, char32_t c) {
  const uint32_t cp = c;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace util::utf8
