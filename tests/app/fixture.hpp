// A small database with the tables the start-up routines read, in a temporary folder.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "db/db.hpp"
#include "support/support.hpp"

namespace apptest {

// A TCP port below the kernel's ephemeral range that every IPv4 address can bind right now. Ports of
// the ephemeral range may be taken meanwhile by any outgoing connection on the machine.
inline uint16_t listen_port() {
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (;;) {
    auto port = static_cast<uint16_t>(pick(rng));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return port;
  }
}

struct Db {
  testsupport::TempDir dir;
  db::PoolPtr pool;
  Db() {
    db::PoolOptions o;
    o.path = (dir / "morvane.db").string();
    pool = db::Pool::open(o);
    auto l = pool->acquire();
    l->exec(
        "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT);"
        "CREATE TABLE users (id INTEGER PRIMARY KEY, username TEXT UNIQUE, password_hash TEXT);");
  }
  std::optional<std::string> setting(const std::string& key) {
    auto l = pool->acquire();
    return l->query_text("SELECT value FROM settings WHERE key = ?", key);
  }
  void set(const std::string& key, const std::string& value) {
    auto l = pool->acquire();
    l->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, value);
  }
  std::filesystem::path file() const { return dir / "morvane.db"; }
};

}  // namespace apptest
