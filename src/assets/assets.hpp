// The files compiled into Morvane: page templates, static files, and the template engine built
// from the templates with Morvane's own filter and function.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "template/engine.hpp"
#include "util/result.hpp"

namespace assets {

// A compiled-in file. The views point into the program's read-only data and live forever.
struct File {
  std::string_view path;   // relative, components joined by "/"
  std::string_view mime;   // e.g. "text/css"
  std::string_view bytes;
};

// The page templates (all "text/html"), loaded into the engine at start-up, never served.
struct Templates {
  // Every template, sorted by path.
  static std::span<const File> files();
  // The template at exactly `path` (backslashes read as "/"), or nullptr.
  static const File* get(std::string_view path);
};

// The static files served under "/static/".
struct Static {
  // Every static file: the program's own, then the front-end libraries.
  static std::span<const File> files();
  // The file at exactly `path` (backslashes read as "/", letter case significant), or nullptr.
  static const File* get(std::string_view path);
};

// The MIME type Morvane stores for a file name, chosen by its extension;
// "application/octet-stream" for an unknown one.
std::string_view mime_for(std::string_view path);

// The program's version, "1.0.0" (the text the database stamps as its writer).
std::string_view version_text();

// The template filter "utc": a stored UTC time (RFC 3339 with any offset, "%Y-%m-%d %H:%M:%S" or
// "%Y-%m-%d %H:%M") becomes a <time class="ts"> element; other text comes back HTML-escaped, a
// non-text or blank value as "". Arguments are ignored; the result is marked safe; never fails.
struct UtcTime {
  util::Result<tmpl::Value> operator()(const tmpl::Input& input, const std::vector<tmpl::Value>& args) const;
  // The markup for one value, as the filter prints it.
  static std::string render(const nlohmann::json& value);
};

// The template function "version": returns version_text() (not marked safe); arguments are ignored.
util::Result<tmpl::Value> app_version(const std::vector<tmpl::Value>& args);

// Builds the engine from Templates::files(), with "utc" and "version" registered. Fails with
// "template {} is not valid UTF-8", "no templates were embedded — the build did not include
// templates/", or the engine's parse or inheritance error.
util::Result<std::shared_ptr<const tmpl::Engine>> template_engine();

// The same, from a given template list (for tests and tools).
util::Result<std::shared_ptr<const tmpl::Engine>> template_engine_from(std::span<const File> templates);

// The answer to GET /static/{*path}, `path` being the percent-decoded rest after "/static/" without
// the query: 404 with an empty body when it holds ".." or names no file; otherwise 200 with the
// file's Content-Type, Cache-Control "public, max-age=86400" under "vendor/" else "no-cache", and a
// copy of the bytes.
http::Response serve_static(std::string_view path);

}  // namespace assets
