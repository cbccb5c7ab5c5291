// The two helpers with which audit and flow lines are built as key=value text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace logging {

// `value` ready to stand after "key=": unchanged unless it is empty or holds Unicode white space, a
// double quote, an equals sign, a backslash or a control character; such a value is put in double
// quotes with each backslash doubled, each double quote preceded by a backslash, and CR, LF and other
// control characters written as \r, \n and \xHH, so no value can start a line of its own.
std::string field(std::string_view value);

// `value` when it has at most `max` characters (Unicode scalar values); otherwise its first `max`
// characters followed by U+2026. Malformed bytes count as one character each.
std::string clip(std::string_view value, std::size_t max);

}  // namespace logging
