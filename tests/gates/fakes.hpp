// Scripted stand-ins for what the gates call: lists, Smart Protect, country, the pipeline's
// modules, the traffic record and the forwarding step.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <deque>
#include <mutex>
#include <vector>

#include "challenge/challenge.hpp"
#include "modules/mod.hpp"
#include "proxy/gates.hpp"

namespace gatestest {

// A module that answers a fixed verdict and remembers the body it saw.
class ScriptedModule final : public modules::InspectionModule {
 public:
  ScriptedModule(std::string name, modules::ModuleVerdict v, int* runs, size_t* seen_body)
      : name_(std::move(name)), v_(std::move(v)), runs_(runs), seen_body_(seen_body) {}
  std::string_view name() const override { return name_; }
  boost::asio::awaitable<modules::ModuleVerdict> inspect(const modules::RequestContext& ctx) override {
    if (runs_) ++*runs_;
    if (seen_body_) *seen_body_ = ctx.body.size();
    co_return v_;
  }

 private:
  std::string name_;
  modules::ModuleVerdict v_;
  int* runs_;
  size_t* seen_body_;
};

// What the fakes saw. Reset per case.
struct Seen {
  std::mutex m;
  std::vector<proxy::Outcome> records;
  std::vector<proxy::Visit> visits;
  int list_asks = 0;
  int blocked_asks = 0;
  bool forwarded = false;
  std::optional<proxy::PassNote> note;
  std::string forwarded_body;  // prefix bytes and the rest of the stream, as forwarding read them
  bool forwarded_read_failed = false;
};

// A block that ends ten minutes from now, made after 3 refusals within 60 seconds.
inline smart_protect::Block ten_minute_block(const boost::asio::ip::address& a) {
  smart_protect::Block b;
  b.policy = 7;
  b.unit = a;
  b.address = a;
  b.refusals = 3;
  b.window = std::chrono::seconds(60);
  b.until = smart_protect::mono_now() + std::chrono::minutes(10) - std::chrono::milliseconds(1);
  return b;
}

// Installs fakes that answer `listed` and `block` (Smart Protect's lookup; offences go to the real
// engine) and report into `seen`. `drain` makes the forwarding fake read the whole body.
inline void install(Seen& seen, std::optional<iplist::Listed> listed, bool block, bool drain = false) {
  proxy::GateServices s;
  s.listed = [&seen, listed](db::PoolPtr, int64_t, proxy::Address) -> boost::asio::awaitable<std::optional<iplist::Listed>> {
    {
      std::lock_guard l(seen.m);
      ++seen.list_asks;
    }
    co_return listed;
  };
  s.blocked = [&seen, block](int64_t, const proxy::Address& a) -> std::optional<smart_protect::Block> {
    std::lock_guard l(seen.m);
    ++seen.blocked_asks;
    if (!block) return std::nullopt;
    return ten_minute_block(a);
  };
  s.country = [](const proxy::Address&) { return std::optional<std::string>("NL"); };
  s.record = [&seen](const proxy::ProxyState&, const proxy::Visit& v, proxy::Outcome o) {
    std::lock_guard l(seen.m);
    seen.visits.push_back(v);
    seen.records.push_back(std::move(o));
  };
  s.forward = [&seen, drain](const proxy::ProxyState&, const proxy::SiteRow&, const proxy::Incoming&,
                             const proxy::Visit& v, const std::optional<proxy::PassNote>& note, proxy::Prefix prefix,
                             bool) -> boost::asio::awaitable<proxy::Answer> {
    std::string body = prefix.bytes;
    bool failed = false;
    if (drain && !prefix.complete) {
      for (;;) {
        auto chunk = co_await prefix.rest->next();
        if (!chunk.ok()) {
          failed = true;
          break;
        }
        if (!*chunk) break;
        body += **chunk;
      }
    }
    std::lock_guard l(seen.m);
    seen.forwarded = true;
    seen.note = note;
    seen.forwarded_body = std::move(body);
    seen.forwarded_read_failed = failed;
    seen.visits.push_back(v);
    seen.records.push_back(proxy::Outcome::forwarded(note, 200, "http://up.example"));
    http::Response r;
    r.status = 200;
    r.headers.push_back({"content-type", "text/plain"});
    r.body = "from upstream";
    co_return proxy::Answer(std::move(r));
  };
  proxy::set_gate_services(std::move(s));
}

}  // namespace gatestest
