// The texts WAF rules are matched against: the zones of a request, each as a short list of distinct
// decodings (as received, percent-decoded once and twice, "%u" decoded, entity/escape decoded), and
// the normalised request path that exclusion prefixes are compared with.
// Every decoder works on bytes and reads its result as UTF-8, each invalid sequence becoming U+FFFD.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace modules::waf {

// Distinct texts, the raw text first, at most seven.
using VariantList = std::vector<std::string>;

// `bytes` read as UTF-8 with every maximal invalid subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The variant list of one zone text; `form` true means "+" stands for a space.
VariantList zone_text(std::string_view raw, bool form);

// Appends `text` unless an equal text is already in `list`.
void push_unique(VariantList& list, std::string text);

// "%XX" becomes the byte XX; a "%" without two hex digits stays; "+" is left alone.
std::string percent_decode(std::string_view s);
// "%uXXXX" becomes its low byte (fullwidth U+FFxx folded to ASCII), "%XX" its byte.
std::string percent_u_decode(std::string_view s);
// Numeric entities and the names quot, amp, gt, lt, nbsp (";" optional) become one byte each.
std::string html_entity_decode(std::string_view s);
// Backslash escapes: \xHH, \uXXXX, octal, \a\b\f\n\r\t\v, and "\c" as c.
std::string js_decode(std::string_view s);
// CSS escapes: line continuations, up to six hex digits (low byte), "\c" as c.
std::string css_unescape(std::string_view s);
// The text without its U+0000 characters.
std::string remove_nulls(std::string_view s);

// The HEADERS source text: values of headers grouped by name in first-arrival order, values in
// arrival order, joined with one space; a value with a byte outside tab and 0x20..0x7E is left out.
std::string header_text(const std::vector<http::Header>& headers);

// `path` as a WHATWG URL parser gives it back after "http://<placeholder>" + path: dot segments
// resolved, backslashes as slashes, the path percent-encode set applied. The raw path, unchanged,
// when the text does not parse.
std::string normalised_path(std::string_view path);

// The four zone lists of one request, built once before any rule is tried.
struct ZoneTexts {
  VariantList url, args, body, headers;
};

// Builds the URL ("path?query" when the query is not empty), ARGS, BODY and HEADERS lists.
ZoneTexts zone_texts(std::string_view path, const std::string* query, std::string_view body,
                     const std::vector<http::Header>& headers);

}  // namespace modules::waf
