// The one way Morvane compiles rule patterns, so the WAF, the rule editors and the import check agree
// on what a valid pattern is: RE2 with its default options and its own error logging switched off.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string_view>

#include "util/result.hpp"

namespace regex {

// The options every rule pattern is compiled with: RE2's defaults, log_errors off.
re2::RE2::Options options();

// Compiles `pattern`. Returns the shared compiled expression, or RE2's error text
// (e.g. "missing ): (a") when the pattern does not compile. Never throws.
util::Result<std::shared_ptr<const re2::RE2>> compile(std::string_view pattern);

}  // namespace regex
