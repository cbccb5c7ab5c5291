// Morvane's template engine: Jinja-style templates parsed once into trees, rendered read-only.
//
// Syntax: {{ expr }}, {% tag %}, {# comment #}; a "-" inside the opening or closing delimiter
// ({%- ... -%}) strips the white space before or after the tag. Tags: extends, block, include, if /
// elif / else, for (one name, or "k, v" over a map or a list of pairs; loop.index, loop.index0,
// loop.first, loop.last, loop.length), set, macro (positional parameters). Expressions: literals,
// lists, a.b, a[b], calls of macros and registered functions, + - * / %, comparisons, and / or / not,
// in / not in, ~, "x if c else y", the tests "is defined" and "is none" (with "not"), and filters.
//
// Built-in filters: default(d, boolean) replaces an undefined or none value (with boolean true, any
// false one) by d, "" when d is not given; length counts characters, items or keys; join(sep);
// lower and upper change ASCII letters; urlencode percent-encodes all but A-Z a-z 0-9 - . _ ~ (a map
// becomes k=v&k=v); abs; tojson (safe, with < > & ' written as \u escapes); safe; escapejs (safe: text
// for inside a quoted JavaScript string, also within an HTML attribute). "/" gives a float, "%" on
// whole numbers takes the sign of the left side, and whole-number overflow is a render error.
//
// Undefined names are false, print as empty text and give undefined again when looked into; none
// prints as empty text too.
// In templates named *.html, *.htm or *.xml printed values are HTML-escaped (& < > " ' /) unless
// marked safe; macro output is safe. Other templates print values as they are.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tmpl {

// A value as filters and functions see and return it.
struct Value {
  nlohmann::json data;   // null when undefined
  bool defined = true;   // false for an undefined name
  bool safe = false;     // text that is already HTML and printed unchanged
};

// The value a filter is applied to, seen in place (valid during the call only).
struct Input {
  const nlohmann::json& data;  // null when undefined
  bool defined;
  bool safe;
};

// A filter gets the filtered value and its arguments; an error fails the render.
using Filter = std::function<util::Result<Value>(const Input& input, const std::vector<Value>& args)>;
// A function gets its arguments; an error fails the render.
using Function = std::function<util::Result<Value>(const std::vector<Value>& args)>;

// HTML-escapes `text` into `out`: & < > " as named entities, ' and / as &#x27; and &#x2F;.
void escape_html(std::string_view text, std::string& out);
std::string escape_html(std::string_view text);

// A set of parsed templates. Build it on one thread (add_filter / add_function, then add_templates);
// afterwards render() may be called from any number of threads at once. Not copyable.
class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;

  // Registers a filter beside the built-in ones (default, length, join, lower, upper, urlencode,
  // abs, tojson, safe, escapejs). Must come before add_templates, which checks filter names.
  void add_filter(std::string name, Filter filter);
  // Registers a function callable as name(...) in templates.
  void add_function(std::string name, Function function);

  // Parses every (name, source) pair and resolves each inheritance chain. Fails with the first
  // problem, naming the template and line: a syntax error, an unknown filter or test, an extends of
  // a missing template or a loop of extends. On failure the engine keeps no template from the call.
  util::Status add_templates(const std::vector<std::pair<std::string, std::string>>& templates);

  // True when a template of that name was added.
  bool has(std::string_view name) const;

  // Renders template `name` with `context` (an object whose keys are the template's names).
  // Returns the text, or an error naming the template and line (unknown template, a failing filter,
  // an include of a missing template, division by zero, ...).
  util::Result<std::string> render(std::string_view name, const nlohmann::json& context) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tmpl
