// One policy's compiled address lists and their answer for a client address.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace iplist {

// What a published list does to a matching address: Response::Challenge or Response::Block.
class Response {
 public:
  enum Value : uint8_t { Challenge, Block };
  constexpr Response(Value v = Challenge) : v_(v) {}
  constexpr operator Value() const { return v_; }

 private:
  Value v_;
};

// The answer of Lists::check for an address that is on some list.
struct Listed {
  enum class Kind { Allowed, Blocked, Published };
  Kind kind = Kind::Allowed;
  // Set only for Kind::Published.
  std::string id;
  std::string name;
  Response response = Response::Challenge;
};

// One policy's compiled lists. Immutable once built; shared between request tasks.
struct Lists {
  // Allowed or Blocked by the typed-in lists; else the first block-answering published list holding
  // the address; else the first challenge-answering one; else nullopt.
  std::optional<Listed> check(const boost::asio::ip::address& a) const;
};
using ListsPtr = std::shared_ptr<const Lists>;

}  // namespace iplist
