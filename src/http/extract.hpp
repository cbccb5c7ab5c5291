// Readers of a request's inputs: path parameters, query, urlencoded forms and the body under its limit.
// Each reader gives the value or a Rejection, the 4xx answer the server sends instead of the handler's.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http/message.hpp"

namespace http {

// A refused input: status (400, 413, 415 or 422) and a plain-text reason.
struct Rejection {
  int status = 400;
  std::string reason;
  // The plain-text answer for it.
  Response response() const { return text(status, reason); }
};

// A value or the Rejection that replaces it.
template <class T>
class Outcome {
 public:
  // A rejection without a reason; exists because the runtime's completions need a default value.
  Outcome() : v_(std::in_place_index<1>, Rejection{500, ""}) {}
  Outcome(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Outcome(Rejection r) : v_(std::in_place_index<1>, std::move(r)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const Rejection& rejection() const { return std::get<1>(v_); }

 private:
  std::variant<T, Rejection> v_;
};

// Percent-decodes `s`; with `plus_as_space` a '+' becomes a space (form and query encoding).
// A '%' not followed by two hex digits is kept as it stands. Returns nullopt when the decoded bytes
// are not valid UTF-8.
std::optional<std::string> percent_decode(std::string_view s, bool plus_as_space);

// Percent-encodes every byte outside the URL-safe set A-Z a-z 0-9 - . _ ~ (for query values).
std::string percent_encode(std::string_view s);

// Splits an application/x-www-form-urlencoded text into decoded (name, value) pairs in order.
// Empty pieces ("a=1&&b=2") are skipped; a piece without '=' has an empty value. Returns nullopt when
// a name or value is not valid UTF-8 once decoded.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_urlencoded(std::string_view s);

// The fields of a query string or of a form, read by name. Reading a field that is missing or does
// not fit its type rejects with `status` (400 for a query, 422 for a form).
class Fields {
 public:
  Fields() = default;
  Fields(std::vector<std::pair<std::string, std::string>> pairs, int status)
      : pairs_(std::move(pairs)), status_(status) {}

  // The last value named `name`, or nullopt.
  std::optional<std::string> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Every value named `name`, in order.
  std::vector<std::string> all(std::string_view name) const;
  // A field that must be present.
  Outcome<std::string> required(std::string_view name) const;
  // A whole number; absent gives nullopt, a present field that is not one rejects.
  Outcome<std::optional<int64_t>> opt_i64(std::string_view name) const;
  // A whole number that must be present.
  Outcome<int64_t> i64(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }
  // Name to value, a repeated name keeping its last value.
  std::map<std::string, std::string> last_values() const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  int status_ = 400;
};

// The query of `req` as Fields (rejections: 400). Fails with 400 on text that is not UTF-8.
Outcome<Fields> query(const Request& req);

// A path parameter as text (the router has already decoded it).
std::string path_text(const Request& req, const std::string& name);
// A path parameter as a signed 64-bit integer; 400 when it is not one.
Outcome<int64_t> path_i64(const Request& req, const std::string& name);

// Reads the whole body under `req.body_limit` (already in `req.body`, or from `req.body_source`,
// after which `req.body` holds it). 413 when it is longer than the limit; 400 when the connection
// fails while reading.
boost::asio::awaitable<Outcome<std::string>> read_body(Request& req);

// A named form record: the body must be application/x-www-form-urlencoded (else 415), within the
// limit (else 413), UTF-8 (else 422), and name no field twice (else 422).
// Reading a field of the record that is missing or mistyped then rejects with 422.
boost::asio::awaitable<Outcome<Fields>> read_form(Request& req);

// A free form: a map from field name to text, a repeated name keeping its last value
// (415, 413 and 422 as for read_form, but repetition is allowed).
boost::asio::awaitable<Outcome<std::map<std::string, std::string>>> read_free_form(Request& req);

}  // namespace http
