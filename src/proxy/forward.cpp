#include "proxy/forward.hpp"

#include "logging/diag.hpp"
#include "proxy/entry.hpp"

namespace proxy {

boost::asio::awaitable<Answer> forward(const ProxyState& state, const SiteRow& site, const Incoming&, const Visit&,
                                       const std::optional<PassNote>&, Prefix, bool) {
  if (site.upstreams.empty()) {
    diag::warn("morvane::proxy", "no upstream is configured for this site", {{"site", site.name}});
    co_return Answer(error_response(502, "No upstream is configured for this site"));
  }
  // Not yet built: returns the answer for an upstream that cannot be reached.
  co_return Answer(error_response(502, "Upstream unreachable"));
}

}  // namespace proxy
