/*
 * Reads a channel's automatic-apply setting. The default for an absent value depends on the key.
 */
#include "routes/updates.hpp"

#include "settings/settings.hpp"
#include "util/utf8.hpp"

namespace routes::updates {

boost::asio::awaitable<bool> auto_apply(db::PoolPtr pool, std::string key) {
  const bool absent_means_on = key != "auto_apply_rules";
  auto v = co_await settings::get(pool, std::move(key));
  if (!v) co_return absent_means_on;
  // " 1 " counts as on; "true" counts as off.
  co_return util::utf8::trim(*v) == "1";
}

}  // namespace routes::updates
