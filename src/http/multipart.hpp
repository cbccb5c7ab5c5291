// A multipart/form-data body read part by part as it arrives, under the request's body limit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "http/extract.hpp"
#include "http/message.hpp"
#include "util/result.hpp"

namespace http {

// One part of the body, read whole.
struct Part {
  std::string name;                      // from Content-Disposition
  std::optional<std::string> filename;   // from Content-Disposition, when given
  std::string content_type;              // "" when the part names none
  std::string data;
};

// Reads the parts of one request. Refers to the request, which must outlive it. Movable only.
class Multipart {
 public:
  // 400 unless the request is multipart/form-data with a boundary.
  static Outcome<Multipart> open(Request& req);

  // The next part, or nullopt after the last. Fails with "Request body too large" once more bytes
  // than the request's body limit arrived, or with a reason for a malformed body or a failed read.
  boost::asio::awaitable<util::Result<std::optional<Part>>> next();

 private:
  Multipart(Request& req, std::string boundary) : req_(&req), delim_("--" + std::move(boundary)) {}
  // Appends more of the body to buf_; false at its end.
  boost::asio::awaitable<util::Result<bool>> fill();

  Request* req_;
  std::string delim_;
  std::string buf_;
  size_t total_ = 0;
  bool started_ = false;
  bool finished_ = false;
  bool eof_ = false;
};

}  // namespace http
