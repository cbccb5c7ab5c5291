// The first read of a guarded connection: waits at most `Limits::first_read` for the first bytes
// and turns away a connection that opens with the HTTP/2 preface. Heavy (Beast): include only in
// the server code that runs connection loops.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <algorithm>
#include <string_view>

#include "slow_clients/guard.hpp"

namespace slow_clients {

enum class FirstReadResult {
  ok,           // bytes are in the buffer and they are not the HTTP/2 preface
  timed_out,    // nothing was sent on the connection in time
  http2,        // the connection opened as HTTP/2, which is not served
  closed,       // the peer closed or the read failed
};

// Reads into `buffer` (appending) until the first bytes settle whether the stream starts with
// "PRI ". The first read must complete within `limits.first_read`; further reads of the first four
// bytes fall under `limits.header_read`. `Stream` is a beast::tcp_stream or an SSL stream over one.
// On return the stream's time limit is left as the last one set.
template <class Stream>
boost::asio::awaitable<FirstReadResult> first_read(Stream& stream, boost::beast::flat_buffer& buffer,
                                                   const Limits& limits) {
  constexpr std::string_view preface = "PRI ";
  auto& lowest = boost::beast::get_lowest_layer(stream);
  lowest.expires_after(limits.first_read);
  bool first = true;
  for (;;) {
    auto space = buffer.prepare(512);
    auto [ec, n] = co_await stream.async_read_some(space, boost::asio::as_tuple(boost::asio::use_awaitable));
    buffer.commit(n);
    if (ec) {
      if (ec == boost::beast::error::timeout && first) co_return FirstReadResult::timed_out;
      co_return FirstReadResult::closed;
    }
    if (first) {
      first = false;
      lowest.expires_after(limits.header_read);
    }
    auto data = buffer.cdata();
    std::string_view seen(static_cast<const char*>(data.data()), std::min<size_t>(data.size(), preface.size()));
    if (seen != preface.substr(0, seen.size())) co_return FirstReadResult::ok;
    if (seen.size() == preface.size()) co_return FirstReadResult::http2;
  }
}

}  // namespace slow_clients
