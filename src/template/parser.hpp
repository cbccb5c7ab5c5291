// Turning template source into its tree. Internal to the engine.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "template/ast.hpp"
#include "util/result.hpp"

namespace tmpl::parser {

// Looks up a custom filter by name; nullptr when there is none.
using FilterLookup = std::function<const tmpl::Filter*(const std::string&)>;

// The index of a built-in filter, or -1.
int builtin_filter(const std::string& name);

// Parses `source` as template `name`. Errors read "{name} line {n}: {what}".
util::Result<std::unique_ptr<ast::Template>> parse(const std::string& name, const std::string& source,
                                                   const FilterLookup& filters);

}  // namespace tmpl::parser
