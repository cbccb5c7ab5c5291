// The pending picture-code challenges, shared by every proxy listener.
#pragma once

#include <memory>

namespace challenge {

// The store of pending challenges. Not copyable; shared by handle.
class ChallengeStore {
 public:
  ChallengeStore() = default;
  ChallengeStore(const ChallengeStore&) = delete;
  ChallengeStore& operator=(const ChallengeStore&) = delete;

  // An empty store.
  // Not yet built: returns a store that holds nothing.
  static std::shared_ptr<ChallengeStore> make() { return std::make_shared<ChallengeStore>(); }
};

}  // namespace challenge
