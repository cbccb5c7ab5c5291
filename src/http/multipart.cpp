/*
 * Parses a multipart/form-data body incrementally. open checks the Content-Type and takes the
 * boundary. Each call to next pulls bytes through fill into buf_ only until it holds the part's
 * headers and the delimiter that ends its data. After the first call, buf_ starts with the
 * delimiter of the coming part, so the two bytes after it tell whether a part follows or "--"
 * closes the body. fill counts every byte in total_ against the request's body limit, whether the
 * body was buffered or is being streamed.
 */
#include "http/multipart.hpp"

#include <boost/system/system_error.hpp>

namespace http {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return o;
}

// The parameter `key` of a header value like `form-data; name="a"; filename="b"`.
std::optional<std::string> header_param(std::string_view v, std::string_view key) {
  // The search starts after the first ';', so the leading token such as form-data is not taken as
  // a parameter. Keys are lowercased, so key must be passed in lower case. A parameter without '='
  // ends the search with nullopt.
  size_t pos = v.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = v.substr(pos + 1);
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string k = lower(trim(rest.substr(0, eq)));
    std::string_view val = rest.substr(eq + 1);
    while (!val.empty() && val.front() == ' ') val.remove_prefix(1);
    std::string out;
    size_t next;
    // A quoted value runs to the next unescaped quote, and a backslash takes the following byte as
    // it is, so "a\"b" gives a"b. An unterminated quote takes the rest of the text.
    if (!val.empty() && val.front() == '"') {
      size_t i = 1;
      for (; i < val.size() && val[i] != '"'; ++i) {
        if (val[i] == '\\' && i + 1 < val.size()) ++i;
        out.push_back(val[i]);
      }
      size_t after = val.find(';', i);
      // val is a view into v, so val.data() - v.data() turns the offset of ';' within val into one
      // within v, where the next iteration resumes.
      next = after == std::string_view::npos ? std::string_view::npos : (val.data() - v.data()) + after;
    } else {
      size_t semi = val.find(';');
      out = std::string(trim(val.substr(0, semi)));
      next = semi == std::string_view::npos ? std::string_view::npos : (val.data() - v.data()) + semi;
    }
    if (k == key) return out;
    pos = next;
  }
  return std::nullopt;
}

}  // namespace

Outcome<Multipart> Multipart::open(Request& req) {
  auto ct = req.header("content-type");
  if (!ct) return Rejection{400, "Expected a multipart/form-data body"};
  std::string_view v = *ct;
  if (lower(trim(v.substr(0, v.find(';')))) != "multipart/form-data")
    return Rejection{400, "Expected a multipart/form-data body"};
  auto b = header_param(v, "boundary");
  // A boundary must be 1 to 200 bytes long.
  if (!b || b->empty() || b->size() > 200) return Rejection{400, "The multipart body has no boundary"};
  return Multipart(req, *b);
}

boost::asio::awaitable<util::Result<bool>> Multipart::fill() {
  if (eof_) co_return false;
  // A buffered body is handed over in one piece on the first call, and later calls return false
  // through eof_.
  if (!req_->body_source) {
    // Already buffered: take it whole.
    eof_ = true;
    if (total_ > 0) co_return false;
    total_ = req_->body.size();
    if (req_->body_limit && total_ > *req_->body_limit) co_return util::err("Request body too large");
    buf_ += req_->body;
    co_return !req_->body.empty();
  }
  std::string chunk(64 * 1024, '\0');
  size_t n = 0;
  try {
    n = co_await req_->body_source->read_some(chunk.data(), chunk.size());
  } catch (const boost::system::system_error& e) {
    co_return util::err(std::string("Could not read the request body: ") + e.what());
  }
  if (n == 0) {
    eof_ = true;
    co_return false;
  }
  total_ += n;
  // total_ counts bytes across calls, so the limit covers the whole body rather than one chunk. A
  // chunk that crosses the limit is not appended.
  if (req_->body_limit && total_ > *req_->body_limit) co_return util::err("Request body too large");
  buf_.append(chunk.data(), n);
  co_return true;
}

boost::asio::awaitable<util::Result<std::optional<Part>>> Multipart::next() {
  using R = util::Result<std::optional<Part>>;
  if (finished_) co_return R(std::optional<Part>());
  if (!started_) {
    // Skip any preamble up to the first delimiter, which starts a line; the boundary text elsewhere in
    // the preamble is passed over.
    size_t from = 0;
    for (;;) {
      size_t at = buf_.find(delim_, from);
      // A delimiter counts only at the very start of the body or right after a CRLF, so boundary
      // text in the middle of a preamble line is passed over.
      while (at != std::string::npos && at != 0 && !(at >= 2 && buf_.compare(at - 2, 2, "\r\n") == 0))
        at = buf_.find(delim_, at + 1);
      if (at != std::string::npos) {
        buf_.erase(0, at);
        break;
      }
      // Every place that still has the whole delimiter after it was looked at.
      from = buf_.size() >= delim_.size() ? buf_.size() - delim_.size() + 1 : 0;
      auto more = co_await fill();
      if (!more) co_return util::err(more.error());
      if (!*more) co_return util::err("Malformed multipart body: no boundary");
    }
    started_ = true;
  }
  // buf_ starts with the delimiter; what follows it says whether a part comes.
  while (buf_.size() < delim_.size() + 2) {
    auto more = co_await fill();
    if (!more) co_return util::err(more.error());
    if (!*more) co_return util::err("Malformed multipart body: truncated");
  }
  // Two bytes after the delimiter decide the outcome: "--" closes the body, and anything else
  // starts a part.
  if (buf_.compare(delim_.size(), 2, "--") == 0) {
    finished_ = true;
    co_return R(std::optional<Part>());
  }
  size_t head_end;
  for (;;) {
    head_end = buf_.find("\r\n\r\n", delim_.size());
    if (head_end != std::string::npos) break;
    // Waiting for the blank line stops once more than 16 KiB follows the delimiter.
    if (buf_.size() > delim_.size() + 16 * 1024) co_return util::err("Malformed multipart body: part headers too long");
    auto more = co_await fill();
    if (!more) co_return util::err(more.error());
    if (!*more) co_return util::err("Malformed multipart body: truncated");
  }
  // line is the CRLF that ends the delimiter line, and the headers lie between it and head_end.
  // With a buffer of "--B\r\n\r\n", both are 3, the header view is empty, and the part is
  // rejected.
  size_t line = buf_.find("\r\n", delim_.size());
  Part part;
  bool disposition = false;
  std::string_view heads(buf_.data() + line + 2, head_end >= line + 2 ? head_end - line - 2 : 0);
  while (!heads.empty()) {
    size_t e = heads.find("\r\n");
    std::string_view h = heads.substr(0, e);
    heads = e == std::string_view::npos ? std::string_view() : heads.substr(e + 2);
    size_t colon = h.find(':');
    // Lines without a colon are ignored. A later Content-Disposition or Content-Type overrides an
    // earlier one.
    if (colon == std::string_view::npos) continue;
    std::string name = lower(trim(h.substr(0, colon)));
    std::string_view value = trim(h.substr(colon + 1));
    if (name == "content-disposition") {
      disposition = true;
      part.name = header_param(value, "name").value_or("");
      part.filename = header_param(value, "filename");
    } else if (name == "content-type") {
      part.content_type = std::string(value);
    }
  }
  if (!disposition) co_return util::err("Malformed multipart body: a part has no Content-Disposition");
  buf_.erase(0, head_end + 4);
  const std::string end_delim = "\r\n" + delim_;
  size_t scan = 0;
  for (;;) {
    size_t at = buf_.find(end_delim, scan);
    if (at != std::string::npos) {
      part.data = buf_.substr(0, at);
      // Only the CRLF before the delimiter is dropped, so buf_ again starts with the delimiter the
      // next call expects. That CRLF is not part of the data.
      buf_.erase(0, at + 2);
      co_return R(std::optional<Part>(std::move(part)));
    }
    scan = buf_.size() >= end_delim.size() ? buf_.size() - end_delim.size() + 1 : 0;
    auto more = co_await fill();
    if (!more) co_return util::err(more.error());
    if (!*more) co_return util::err("Malformed multipart body: truncated");
  }
}

}  // namespace http
