// The gates with the real per-policy list cache over a database.
#include <gtest/gtest.h>

#include "challenge/challenge.hpp"
#include "db/migrate.hpp"
#include "gates/fakes.hpp"
#include "iplist/cache.hpp"
#include "modules/generation.hpp"
#include "proxy/entry.hpp"
#include "support/support.hpp"

namespace {

// Body stream whose next() returns an empty optional straight away (no chunk at all), so each GET
// below is sent with no body bytes.
class NoBody final : public proxy::ByteStream {
 public:
  boost::asio::awaitable<util::Result<std::optional<std::string>>> next() override {
    co_return std::optional<std::string>();
  }
};

TEST(GatesWithLists, TypedInEntriesRefuseAllowAndPass) {
  // Clears the generation and list caches, which are process-wide, so nothing loaded by an earlier
  // test decides these cases; the same reset runs again at the end.
  modules::generation::reset_seen();
  iplist::LOADED.clear();
  testsupport::TempDir dir;
  auto pool = testsupport::run_sync(db::init("sqlite://" + (dir / "morvane.db").string()));
  int64_t policy = 0;
  {
    auto lease = pool->acquire();
    lease->execute("INSERT INTO policies (name) VALUES ('p')");
    policy = lease->last_insert_rowid();
    // A /24 block rule and an allow rule for one address inside it, both under the same policy the
    // site points at.
    lease->execute("INSERT INTO ip_rules (policy_id, ip, list_type) VALUES (?, '192.0.2.0/24', 'block')", policy);
    lease->execute("INSERT INTO ip_rules (policy_id, ip, list_type) VALUES (?, '192.0.2.9', 'allow')", policy);
  }
  gatestest::Seen seen;
  gatestest::install(seen, std::nullopt, false);
  {
    proxy::GateServices s = *proxy::gate_services();
    s.listed = nullptr;  // the real cache
    proxy::set_gate_services(std::move(s));
  }
  int runs = 0;
  auto pipeline = std::make_shared<modules::Pipeline>();
  pipeline->add(std::make_unique<gatestest::ScriptedModule>("waf", modules::ModuleVerdict::Pass{}, &runs, nullptr));
  proxy::ProxyState state;
  state.db = pool;
  state.pipeline = pipeline;
  state.challenges = std::make_shared<challenge::ChallengeStore>();
  proxy::SiteRow site;
  site.waf_policy_id = policy;
  site.rule_engine = "On";

  struct Case {
    const char* client;
    int status;
    bool inspected;
  } cases[] = {{"192.0.2.1", 403, false}, {"192.0.2.9", 200, false}, {"198.51.100.1", 200, true}};
  for (const auto& c : cases) {
    // Reset per case so `runs > 0` shows whether this request alone was inspected.
    runs = 0;
    proxy::Request req;
    req.head.method = "GET";
    req.head.target = req.head.path = "/";
    req.body = std::make_shared<NoBody>();
    proxy::Endpoint peer(boost::asio::ip::make_address(c.client), 1);
    auto a = testsupport::run_sync(
        proxy::serve_site(state, site, peer, "h", std::move(req), std::chrono::steady_clock::now()));
    EXPECT_EQ(a.head.status, c.status) << c.client;
    EXPECT_EQ(runs > 0, c.inspected) << c.client;
  }
  ASSERT_FALSE(seen.records.empty());
  EXPECT_EQ(seen.records[0].block_reason, "Client address is on the block list");
  proxy::set_gate_services(std::nullopt);
  pool->close();
  iplist::LOADED.clear();
  modules::generation::reset_seen();
}

}  // namespace
