// Running the proxy's listener manager in the test process and talking to it over loopback.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/listeners.hpp"
#include "support/support.hpp"

namespace proxytest {

namespace asio = boost::asio;
using asio::ip::tcp;

// One io_context for the whole test binary, run by two threads and never stopped: listeners have
// no shutdown, and work on the worker pool may still complete onto it after a test ends.
class Runtime {
 public:
  Runtime() : guard_(asio::make_work_guard(io)) {
    for (int i = 0; i < 2; ++i) std::thread([this] { io.run(); }).detach();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
};

inline Runtime& runtime() {
  static Runtime* r = new Runtime();  // leaked on purpose: outlives every test
  return *r;
}

// A blocking client connection from `source` (a 127.0.0.x address) to 127.0.0.1:port, with a
// 10-second read time-out so a test never hangs.
class Client {
 public:
  Client(unsigned short port, const std::string& source = "127.0.0.1") : sock_(io_) {
    sock_.open(tcp::v4());
    sock_.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{10, 0};
    setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const std::string& data) { asio::write(sock_, asio::buffer(data)); }
  // Ends the sending direction (the server reads the end of the stream).
  void shutdown_send() { sock_.shutdown(tcp::socket::shutdown_send); }
  // Everything until the server closes (or the time-out).
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      size_t n = sock_.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) break;
    }
    return out;
  }
  // True when the server closed the connection without sending a byte.
  bool closed_silently() { return read_all().empty(); }

 private:
  asio::io_context io_;
  tcp::socket sock_;
};

// One HTTP answer read off the wire.
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      std::string lk = k;
      for (auto& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lk == name) return v;
    }
    return "";
  }
};

inline Reply parse_reply(const std::string& raw) {
  Reply r;
  auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), v);
    pos = eol + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

// Sends one request with "connection: close" and reads the answer.
inline Reply request(unsigned short port, const std::string& head_lines, const std::string& source = "127.0.0.1") {
  Client c(port, source);
  c.send(head_lines + "Connection: close\r\n\r\n");
  return parse_reply(c.read_all());
}

}  // namespace proxytest
