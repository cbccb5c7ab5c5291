// Answers to ACME HTTP-01 challenges, published while an issuance runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace acme {

// The key authorization published for exactly `token`, or nullopt. Never fails.
// Not yet built: returns nullopt (no issuance publishes tokens yet) unless a test published one.
std::optional<std::string> answer(std::string_view token);

// Publishes (or, with nullopt, withdraws) the key authorization of `token`.
void publish(std::string token, std::optional<std::string> key_authorization);

}  // namespace acme
