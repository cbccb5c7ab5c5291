#include "util/blocking.hpp"

#include <algorithm>
#include <thread>

namespace blocking {

boost::asio::thread_pool& pool() {
  // Enough threads for the database pool (5) plus transfers and hashing, never unbounded.
  static boost::asio::thread_pool p(std::max(8u, std::thread::hardware_concurrency()));
  return p;
}

}  // namespace blocking
