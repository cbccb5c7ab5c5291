// A list channel served on loopback by the test itself, and a signing key made with gpg.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace channelfixture {

// A throw-away gpg home with one Ed25519 signing key.
class Gpg {
 public:
  // The home directory is set to owner-only access, with the permissions replaced rather than
  // added, before gpg uses it. The key is Ed25519, for signing only and with no expiry. The
  // armoured public key is exported only when key generation exited with 0.
  explicit Gpg(const std::string& userid = "Morvane Test <lists@example.invalid>") : userid_(userid) {
    std::filesystem::permissions(home_.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    auto r = gpg("--quick-gen-key '" + userid_ + "' ed25519 sign never");
    ok_ = r.status == 0;
    if (ok_) public_key_ = gpg("--armor --export").out;
  }
  // Stops the agent gpg started for this home, with errors ignored, so no agent stays behind once
  // the temporary directory goes.
  ~Gpg() { testsupport::run_command("GNUPGHOME='" + home_.path().string() + "' gpgconf --kill gpg-agent 2>/dev/null"); }
  Gpg(const Gpg&) = delete;
  Gpg& operator=(const Gpg&) = delete;

  // Both a zero exit and an export that contains the armour header are needed. An export that came
  // back empty counts as not ok.
  bool ok() const { return ok_ && public_key_.find("BEGIN PGP PUBLIC KEY BLOCK") != std::string::npos; }
  const std::string& public_key() const { return public_key_; }

  // An armoured detached signature over `data`.
  std::string sign(const std::string& data) const {
    // The data goes to a fixed file name inside the home, so calls must not overlap.
    auto in = home_.write("to-sign", data);
    auto out = home_.path() / "to-sign.asc";
    // Removing the old signature first means a failed signing can never return an earlier call's
    // output.
    std::filesystem::remove(out);
    gpg("--armor --detach-sign -o '" + out.string() + "' '" + in.string() + "'");
    return testsupport::read_file(out);
  }

 private:
  // Every call runs in batch mode with loopback pinentry and an empty passphrase, so gpg never
  // prompts, and its stderr is discarded. Arguments are spliced into a shell line inside single
  // quotes, so paths and the user id must not contain one.
  testsupport::CommandResult gpg(const std::string& args) const {
    return testsupport::run_command("GNUPGHOME='" + home_.path().string() +
                                    "' gpg --batch --quiet --no-tty --pinentry-mode loopback --passphrase '' " + args +
                                    " 2>/dev/null");
  }

  // Owns the temporary key ring directory, which the commands reach through `GNUPGHOME`.
  testsupport::TempDir home_;
  std::string userid_;
  std::string public_key_;
  bool ok_ = false;
};

// A tiny HTTP/1.1 server on 127.0.0.1: one request per connection, answers from a table by path.
class Server {
 public:
  struct Answer {
    int status = 200;
    std::string reason = "OK";
    std::string body;
  };

  // Binds port 0 on loopback so the system picks a free port, which is then read back for
  // `base()`. The serving thread starts only after `port_` is set.
  Server() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  // `accept` blocks, so after setting `stop_` the destructor makes one connection of its own to
  // wake it. `serve` then sees the flag and returns, and the thread can be joined. Connect errors
  // are ignored.
  ~Server() {
    stop_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket wake(io_);
    wake.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The base address, e.g. http://127.0.0.1:PORT/morvane/lists
  std::string base(const std::string& prefix = "/morvane/lists") const {
    return "http://127.0.0.1:" + std::to_string(port_) + prefix;
  }
  // Replaces any earlier answer for the path. The lock is needed because `serve` reads the table
  // from its own thread.
  void put(const std::string& path, Answer a) {
    std::lock_guard l(m_);
    answers_[path] = std::move(a);
  }
  void put(const std::string& path, std::string body) { put(path, Answer{200, "OK", std::move(body)}); }
  // Returns a copy taken under the lock: every request path in arrival order, including those
  // answered 404.
  std::vector<std::string> requests() const {
    std::lock_guard l(m_);
    return requests_;
  }

 private:
  // Serves one connection at a time. It reads up to the blank line after the headers and takes the
  // request target between the first two spaces, so "GET /a/b HTTP/1.1" gives "/a/b". It records
  // the path, answers from the table or with 404, and closes.
  void serve() {
    while (!stop_) {
      boost::asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      // An accept error, or the destructor's wake-up connection, goes straight back to the loop
      // test on `stop_`.
      if (ec || stop_) continue;
      boost::asio::streambuf buf;
      boost::asio::read_until(s, buf, "\r\n\r\n", ec);
      if (ec) continue;
      // The buffer may hold bytes past the blank line, but only the request line is used.
      std::string head(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
      auto sp1 = head.find(' ');
      auto sp2 = head.find(' ', sp1 + 1);
      std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
      Answer a{404, "Not Found", "no such file\n"};
      {
        std::lock_guard l(m_);
        requests_.push_back(path);
        if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
      }
      // The status and reason are written exactly as given, so tests can send unusual reason
      // phrases.
      std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason +
                        "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n";
      boost::asio::write(s, boost::asio::buffer(out), ec);
      if (!ec) boost::asio::write(s, boost::asio::buffer(a.body), ec);
      s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  // `io_` is declared before `acceptor_` because members are built in declaration order and the
  // acceptor needs `io_`.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  // Atomic because the destructor's thread writes it while `serve` reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Mutable so that the const `requests()` can lock it.
  mutable std::mutex m_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
};

}  // namespace channelfixture
