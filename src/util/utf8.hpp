// Small UTF-8 helpers: decoding one character at a time, validity, Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util::utf8 {

// Decodes the character that starts at `pos` and advances `pos` past it. A byte that does not
// start a well-formed sequence is returned as itself (0x80..0xFF) with `ok` false, and `pos`
// moves by one, so callers can pass malformed bytes through unchanged.
char32_t next(std::string_view s, std::size_t& pos, bool* ok = nullptr);

// Appends the UTF-8 form of `c` (a Unicode scalar value) to `out`.
void append(std::string& out, char32_t c);

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid(std::string_view s);

// True for the characters Unicode calls white space (tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_space(char32_t c);

// `s` without Unicode white space at either end.
std::string_view trim(std::string_view s);

}  // namespace util::utf8
