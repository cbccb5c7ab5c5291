// The answers the proxy composes itself instead of forwarding: the block page, the picture-code
// page and the refusal sent while no challenge can be issued. Self-contained, never cached.
#pragma once

#include <string_view>

#include "http/message.hpp"

namespace proxy {

// The block page with `status`; `reference` (escaped) follows the current UTC time. `temporary`
// chooses the Smart Protect wording.
http::Response blocked_response(int status, std::string_view reference, bool temporary);

// The picture-code page (200) for challenge `id` with the picture `image` (a data URI); `wrong`
// adds the line that the last answer was incorrect.
http::Response challenge_response(std::string_view id, std::string_view image, bool wrong);

// 429 plain text with "retry-after: 60": the challenge store is full.
http::Response too_many_challenges();

}  // namespace proxy
