// Downloads of the list channel over libcurl (private to the list channel). Blocking: worker pool only.
#pragma once

#include <memory>
#include <string>

#include "util/result.hpp"

namespace iplist_feeds::fetch {

// The most a single channel file may hold.
inline constexpr size_t kMaxBytes = 64u << 20;

// One HTTP(S) client; requests time out after `timeout_secs`. Not copyable.
class Client {
 public:
  // The client, or the reason it could not be made.
  static util::Result<std::unique_ptr<Client>> create(long timeout_secs);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // GETs `url` and returns the whole body. Failures: "{url}: {transport error}",
  // "{url}: HTTP {code} {reason}" for a status outside 200-299, "{url}: {read error}" (a body over
  // kMaxBytes is refused with a message that says so).
  util::Result<std::string> get(const std::string& url);

 private:
  explicit Client(void* handle, long timeout) : curl_(handle), timeout_(timeout) {}
  void* curl_;
  long timeout_;
};

}  // namespace iplist_feeds::fetch
