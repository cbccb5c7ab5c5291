// Every outcome of the gates and the verdict, with scripted lists, Smart Protect and modules.
#include <gtest/gtest.h>

#include "challenge/challenge.hpp"
#include "forwarded/forwarded.hpp"
#include "gates/fakes.hpp"
#include "logging/diag.hpp"
#include "proxy/entry.hpp"
#include "support/support.hpp"

namespace {

using modules::Findings;
using modules::ModuleVerdict;
using modules::RuleHit;
using proxy::Outcome;

// next() yields an empty optional at once, which the forwarding step reads as the end of the body.
// Each request here therefore has no body.
class NoBody final : public proxy::ByteStream {
 public:
  boost::asio::awaitable<util::Result<std::optional<std::string>>> next() override {
    co_return std::optional<std::string>();
  }
};

// The result holds one hit, rule 942100, scored at the given value, and the total score equals
// that value. kHits is the recorded JSON of this hit for score 5.
Findings waf(int64_t score, bool block_reached, std::optional<modules::Detection> d = std::nullopt) {
  Findings f;
  f.hits.push_back(RuleHit{942100, "SQL injection", score});
  f.score = score;
  f.block_reached = block_reached;
  f.detection = d;
  return f;
}

const std::string kHits = R"([{"id":942100,"name":"SQL injection","score":5}])";
// This must match ten_minute_block: 3 refusals within 60 seconds. That block ends 1 ms short of
// ten minutes, and the text still reads 10 minutes.
const std::string kRefusal =
    "Smart Protect: this address is blocked for another 10 minutes after 3 refused requests within 60 seconds";

// Only a named entry gets the id "feed-1", so only the published lists in the cases carry an id.
// The response defaults to Challenge.
iplist::Listed listed(iplist::Listed::Kind k, iplist::Response r = iplist::Response::Challenge, std::string name = {}) {
  iplist::Listed l;
  l.kind = k;
  l.id = name.empty() ? "" : "feed-1";
  l.name = std::move(name);
  l.response = r;
  return l;
}

// This is the kind of page the answer body must show. Forwarded means the body came from the
// forwarding step.
enum class Page { Block, Temporary, Challenge, TooMany, Forwarded };

// offences > 0 means the Smart Protect engine must hold a block for the client afterwards.
// modules_ran and lists_asked say whether the pipeline and the list lookup were reached.
struct Expect {
  int status;
  Page page;
  // The record (none when nothing is recorded).
  std::optional<Outcome> record;
  int offences = 0;
  bool modules_ran = true;
  bool lists_asked = true;
};

// By default a case runs with the engine On, Smart Protect on, no list hit, no Smart Protect
// block, modules that are not trusted, no clearance cookie and a challenge store of the normal
// size.
struct Case {
  std::string name;
  std::optional<std::string> engine = "On";
  bool smart_protect = true;
  std::optional<iplist::Listed> list;
  bool sp_block = false;
  std::vector<ModuleVerdict> modules;
  bool trusted_peer = false;
  bool cleared = false;
  size_t store_capacity = challenge::MAX_PENDING;
  Expect want;
};

// This builds the expected record. Fields left unset must be unset in the record too.
Outcome rec(int64_t status, bool blocked, std::optional<std::string> reason, std::optional<int64_t> score = {},
            std::optional<std::string> hits = {}, std::optional<std::string> detection = {},
            std::optional<std::string> upstream = {}) {
  Outcome o;
  o.status_code = status;
  o.blocked = blocked;
  o.block_reason = std::move(reason);
  o.waf_score = score;
  o.matched_rules = std::move(hits);
  o.detection = std::move(detection);
  o.upstream = std::move(upstream);
  return o;
}

Outcome fwd(std::optional<std::string> reason = {}, std::optional<int64_t> score = {},
            std::optional<std::string> hits = {}, std::optional<std::string> detection = {}) {
  return rec(200, false, std::move(reason), score, std::move(hits), std::move(detection), "http://up.example");
}

std::vector<Case> cases() {
  using K = iplist::Listed::Kind;
  using R = iplist::Response;
  // The list name is put between double quotes as it stands, with its backslashes and quotes
  // unchanged.
  const std::string pub_block = "Client address is on the published list \"Bad \\\"Bots\\\"\"";
  const std::string tor = "Client address is on the published list \"Tor exits\"";
  // Expect is positional: status, page, record, offences, modules_ran, lists_asked. In
  // DetectionOnly, a list block or challenge is forwarded, and the reason is recorded together
  // with "would_block" or "would_challenge". Two alerts join their reasons as "first; second" and
  // add their scores, 5 + 2 = 7. A Smart Protect block in DetectionOnly appends kRefusal after ";
  // " and counts no offence. A country block with empty findings counts none either.
  return {
      {.name = "block list, enforcing",
       .list = listed(K::Blocked),
       .modules = {ModuleVerdict::Block{"waf", waf(5, true), 403}},
       .want = {403, Page::Block, rec(403, true, "Client address is on the block list"), 0, false}},
      {.name = "block list, detection only",
       .engine = "DetectionOnly",
       .list = listed(K::Blocked),
       .modules = {ModuleVerdict::Pass{}},
       .want = {200, Page::Forwarded, fwd("Client address is on the block list", 0, {}, "would_block")}},
      {.name = "published block list, enforcing",
       .list = listed(K::Published, R::Block, "Bad \\\"Bots\\\""),
       .want = {403, Page::Block, rec(403, true, pub_block), 0, false}},
      {.name = "published block list, detection only",
       .engine = "DetectionOnly",
       .list = listed(K::Published, R::Block, "Bad \\\"Bots\\\""),
       .want = {200, Page::Forwarded, fwd(pub_block, 0, {}, "would_block")}},
      {.name = "published challenge list, enforcing",
       .list = listed(K::Published, R::Challenge, "Tor exits"),
       .modules = {ModuleVerdict::Alert{"low score", waf(5, false, modules::Detection::Observed)}},
       .want = {200, Page::Challenge, rec(200, false, "challenge: " + tor, 5, kHits)}},
      {.name = "published challenge list, detection only",
       .engine = "DetectionOnly",
       .list = listed(K::Published, R::Challenge, "Tor exits"),
       .want = {200, Page::Forwarded, fwd(tor, 0, {}, "would_challenge")}},
      {.name = "published challenge list, cleared",
       .list = listed(K::Published, R::Challenge, "Tor exits"),
       .cleared = true,
       .want = {200, Page::Forwarded, fwd()}},
      {.name = "published challenge list never overrides an inspection block",
       .list = listed(K::Published, R::Challenge, "Tor exits"),
       .modules = {ModuleVerdict::Block{"SQL injection", waf(5, true), 403}},
       .want = {403, Page::Block, rec(403, true, "SQL injection", 5, kHits), 1}},
      {.name = "allow list skips Smart Protect and the inspection",
       .list = listed(K::Allowed),
       .sp_block = true,
       .modules = {ModuleVerdict::Block{"SQL injection", waf(5, true), 403}},
       .want = {200, Page::Forwarded, fwd(), 0, false}},
      {.name = "Smart Protect block, enforcing",
       .sp_block = true,
       .modules = {ModuleVerdict::Block{"SQL injection", waf(5, true), 403}},
       .want = {403, Page::Temporary, rec(403, true, kRefusal), 0, false}},
      {.name = "Smart Protect block, detection only: noted, not counted again",
       .engine = "DetectionOnly",
       .sp_block = true,
       .modules = {ModuleVerdict::Alert{"SQL injection", waf(5, true, modules::Detection::WouldBlock)}},
       .want = {200, Page::Forwarded, fwd("SQL injection; " + kRefusal, 5, kHits, "would_block")}},
      {.name = "Smart Protect never refuses a trusted proxy",
       .sp_block = true,
       .trusted_peer = true,
       .want = {200, Page::Forwarded, fwd()}},
      {.name = "Smart Protect switched off for the site",
       .smart_protect = false,
       .sp_block = true,
       .want = {200, Page::Forwarded, fwd()}},
      {.name = "engine Off: no lists, no Smart Protect, modules still run",
       .engine = "Off",
       .list = listed(K::Blocked),
       .sp_block = true,
       .modules = {ModuleVerdict::Alert{"geo note", Findings{{}, 0, false, modules::Detection::Observed}}},
       .want = {200, Page::Forwarded, fwd("geo note", 0, {}, "observed"), 0, true, false}},
      {.name = "no policy engine: no lists",
       .engine = std::nullopt,
       .list = listed(K::Blocked),
       .want = {200, Page::Forwarded, fwd(), 0, true, false}},
      {.name = "inspection block counts an offence",
       .modules = {ModuleVerdict::Block{"SQL injection", waf(5, true), 406}},
       .want = {406, Page::Block, rec(406, true, "SQL injection", 5, kHits), 1}},
      {.name = "country block is no offence",
       .modules = {ModuleVerdict::Block{"Country XX is blocked", Findings{}, 403}},
       .want = {403, Page::Block, rec(403, true, "Country XX is blocked", 0), 0}},
      {.name = "inspection challenge",
       .modules = {ModuleVerdict::Challenge{"score 5 reached the challenge threshold", waf(5, false)}},
       .want = {200, Page::Challenge, rec(200, false, "challenge: score 5 reached the challenge threshold", 5, kHits)}},
      {.name = "inspection challenge at the block threshold counts",
       .modules = {ModuleVerdict::Challenge{"challenge rule", waf(5, true)}},
       .want = {200, Page::Challenge, rec(200, false, "challenge: challenge rule", 5, kHits), 1}},
      {.name = "challenge store full",
       .modules = {ModuleVerdict::Challenge{"challenge rule", waf(5, false)}},
       .store_capacity = 0,
       .want = {429, Page::TooMany, rec(429, false, "challenge: challenge rule", 5, kHits)}},
      {.name = "clearance skips an inspection challenge",
       .modules = {ModuleVerdict::Challenge{"challenge rule", waf(5, false)}},
       .cleared = true,
       .want = {200, Page::Forwarded, fwd()}},
      {.name = "two alerts join their reasons",
       .modules = {ModuleVerdict::Alert{"first", waf(5, false, modules::Detection::Observed)},
                   ModuleVerdict::Alert{"second", Findings{{}, 2, false, modules::Detection::WouldChallenge}}},
       .want = {200, Page::Forwarded,
                fwd("first; second", 7, kHits, "would_challenge")}},
      {.name = "a passing request is never an offence",
       .modules = {ModuleVerdict::Alert{"flagged", waf(5, true, modules::Detection::Observed)}},
       .want = {200, Page::Forwarded, fwd("flagged", 5, kHits, "observed"), 0}},
      {.name = "detection only never feeds Smart Protect",
       .engine = "DetectionOnly",
       .modules = {ModuleVerdict::Block{"geo block", waf(5, true), 403}},
       .want = {403, Page::Block, rec(403, true, "geo block", 5, kHits), 0}},
      {.name = "nothing noted: forwarded without a note",
       .modules = {ModuleVerdict::Pass{}},
       .want = {200, Page::Forwarded, fwd()}},
  };
}

// Comparing field by field makes a failure name the field that differs, with the case name
// attached.
void expect_outcome(const Outcome& got, const Outcome& want, const std::string& name) {
  EXPECT_EQ(got.status_code, want.status_code) << name;
  EXPECT_EQ(got.blocked, want.blocked) << name;
  EXPECT_EQ(got.block_reason, want.block_reason) << name;
  EXPECT_EQ(got.waf_score, want.waf_score) << name;
  EXPECT_EQ(got.matched_rules, want.matched_rules) << name;
  EXPECT_EQ(got.detection, want.detection) << name;
  EXPECT_EQ(got.upstream, want.upstream) << name;
}

// TearDown restores every global that a case may change, even when the loop stops partway: the
// services, the trusted set, the engine state for policy 7, and REFUSALS, set back to 3.
class GateOutcomes : public ::testing::Test {
 protected:
  void TearDown() override {
    proxy::set_gate_services(std::nullopt);
    forwarded::replace_trusted({});
    smart_protect::forget_policy(7);
    smart_protect::REFUSALS = 3;
  }
};

TEST_F(GateOutcomes, EveryCase) {
  // One offence makes a block, so a block in the engine shows that the case counted one.
  smart_protect::REFUSALS = 1;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Forgetting policy 7 before each case stops an offence counted in one case from showing up as
    // a block in the next.
    smart_protect::forget_policy(7);
    gatestest::Seen seen;
    gatestest::install(seen, c.list, c.sp_block);
    const std::string peer_text = c.trusted_peer ? "10.9.9.9" : "198.51.100.20";
    if (c.trusted_peer) forwarded::replace_trusted({*forwarded::Cidr::parse("10.9.9.9/32")});

    int runs = 0;
    auto pipeline = std::make_shared<modules::Pipeline>();
    // The modules are named m0, m1 and so on. runs counts the inspections of all modules together.
    for (size_t i = 0; i < c.modules.size(); ++i)
      pipeline->add(std::make_unique<gatestest::ScriptedModule>("m" + std::to_string(i), c.modules[i], &runs, nullptr));

    proxy::ProxyState state;
    state.pipeline = pipeline;
    // The clearance cookie below is made with this key and the peer's text, so in the cleared
    // cases serve_site can check it against both.
    state.key = std::string(64, 'k');
    // A capacity of 0 leaves no room for a pending challenge, which gives the 429 page.
    state.challenges = std::make_shared<challenge::ChallengeStore>(nullptr, c.store_capacity);
    proxy::SiteRow site;
    site.id = 3;
    site.name = "shop";
    site.waf_policy_id = 7;
    site.rule_engine = c.engine;
    site.smart_protect = c.smart_protect;

    proxy::Request req;
    req.head.method = "GET";
    req.head.target = "/cart?x=1";
    bool q = false;
    // This sets path "/cart" and query "x=1", which the visit must carry, as checked below.
    proxy::split_target(req.head.target, req.head.path, req.head.query, q);
    req.head.headers = {{"host", "shop.example"}};
    if (c.cleared)
      req.head.headers.push_back({"cookie", "a=b; morvane_clearance=" + challenge::make_clearance(state.key, peer_text)});
    req.body = std::make_shared<NoBody>();
    proxy::Endpoint peer(boost::asio::ip::make_address(peer_text), 40000);

    proxy::Answer a = testsupport::run_sync(
        proxy::serve_site(state, site, peer, "shop.example", std::move(req), std::chrono::steady_clock::now()));

    EXPECT_EQ(a.head.status, c.want.status);
    // No answer here sets a cookie, not even the challenge page.
    EXPECT_FALSE(a.head.header("set-cookie"));
    const std::string& body = a.head.body;
    switch (c.want.page) {
      case Page::Block:
      case Page::Temporary: {
        std::string title = c.want.page == Page::Block ? "Request blocked" : "Temporarily blocked";
        EXPECT_NE(body.find("<title>" + title + "</title>"), std::string::npos);
        EXPECT_NE(body.find("<h1>" + title + "</h1>"), std::string::npos);
        // The page shows the client address after a separator inside a code element, so the
        // address must be the peer's own text.
        EXPECT_NE(body.find(" \u2014 " + peer_text + "</code>"), std::string::npos);
        EXPECT_EQ(a.head.header("content-type"), "text/html; charset=utf-8");
        EXPECT_EQ(a.head.header("cache-control"), "no-store");
        // The page names no rule, reason or score.
        EXPECT_EQ(body.find("SQL"), std::string::npos);
        break;
      }
      case Page::Challenge:
        EXPECT_NE(body.find("<h1>Verify you are human</h1>"), std::string::npos);
        EXPECT_EQ(body.find("Incorrect"), std::string::npos);
        EXPECT_EQ(a.head.header("cache-control"), "no-store");
        // The challenge page leaves exactly one pending entry in the store.
        EXPECT_EQ(state.challenges->size(), 1u);
        break;
      case Page::TooMany:
        EXPECT_EQ(a.head.header("retry-after"), "60");
        EXPECT_EQ(a.head.header("content-type"), "text/plain; charset=utf-8");
        break;
      case Page::Forwarded:
        EXPECT_TRUE(seen.forwarded);
        EXPECT_EQ(body, "from upstream");
        break;
    }
    if (c.want.page != Page::Forwarded) EXPECT_FALSE(seen.forwarded);

    // ASSERT stops the test before records[0] and visits[0] are read when the count is wrong.
    ASSERT_EQ(seen.records.size(), c.want.record ? 1u : 0u);
    if (c.want.record) {
      expect_outcome(seen.records[0], *c.want.record, c.name);
      const auto& v = seen.visits[0];
      EXPECT_EQ(v.site_name, "shop");
      EXPECT_EQ(v.site_id, 3);
      EXPECT_EQ(v.client_ip, peer_text);
      EXPECT_EQ(v.method, "GET");
      EXPECT_EQ(v.host, "shop.example");
      EXPECT_EQ(v.path, "/cart");
      EXPECT_EQ(v.query, "x=1");
      EXPECT_EQ(v.country, "NL");
    }
    // This asks the engine itself, not the scripted lookup in the services. With REFUSALS at 1,
    // one counted offence is enough to make a block.
    EXPECT_EQ(smart_protect::blocked(7, boost::asio::ip::make_address(peer_text)).has_value(), c.want.offences > 0);
    // Modules count as having run only when the case gives some and expects the pipeline to be
    // reached.
    EXPECT_EQ(runs > 0, c.want.modules_ran && !c.modules.empty());
    EXPECT_EQ(seen.list_asks > 0, c.want.lists_asked);
    proxy::set_gate_services(std::nullopt);
    forwarded::replace_trusted({});
  }
}

// Setting blocked to nullptr leaves the lookup to the real engine. REFUSALS at 1 lets one
// inspection block create the block. The client is IPv6, so the block is logged for its /64.
TEST_F(GateOutcomes, OffenceReasonIsTheVerdictReasonAndANewBlockIsLoggedOnce) {
  smart_protect::REFUSALS = 1;
  smart_protect::forget_policy(7);
  gatestest::Seen seen;
  gatestest::install(seen, std::nullopt, false);
  {
    // This copies the installed services, changes one member and installs the copy; the other
    // scripted members stay in place.
    proxy::GateServices s = *proxy::gate_services();
    s.blocked = nullptr;  // the real engine answers too
    proxy::set_gate_services(std::move(s));
  }
  auto pipeline = std::make_shared<modules::Pipeline>();
  pipeline->add(std::make_unique<gatestest::ScriptedModule>(
      "waf", ModuleVerdict::Block{"SQL injection", waf(5, true), 403}, nullptr, nullptr));
  proxy::ProxyState state;
  state.pipeline = pipeline;
  state.challenges = std::make_shared<challenge::ChallengeStore>();
  proxy::SiteRow site;
  site.waf_policy_id = 7;
  site.rule_engine = "On";
  site.smart_protect = true;
  proxy::Request req;
  req.head.method = "GET";
  req.head.target = req.head.path = "/";
  req.body = std::make_shared<NoBody>();
  diag::Capture cap;
  const auto client = boost::asio::ip::make_address("2001:db8:1:2::5");
  proxy::Endpoint peer(client, 1);
  testsupport::run_sync(proxy::serve_site(state, site, peer, "h", std::move(req), std::chrono::steady_clock::now()));
  auto block = smart_protect::blocked(7, client);
  ASSERT_TRUE(block);
  // The reason the block keeps is the reason of the verdict that counted it.
  EXPECT_EQ(block->reason, "SQL injection");
  int lines = 0;
  // Only lines starting with "Smart Protect: blocked" are counted, and there must be exactly one,
  // so a new block is logged once.
  for (const auto& e : cap.events())
    if (e.message.rfind("Smart Protect: blocked", 0) == 0) {
      ++lines;
      EXPECT_EQ(e.message, "Smart Protect: blocked for 10 minutes after 1 refusals within 60 seconds");
      EXPECT_EQ(e.field("client"), "2001:db8:1:2::/64");
      EXPECT_EQ(e.field("policy"), "7");
    }
  EXPECT_EQ(lines, 1);
  smart_protect::forget_policy(7);
  smart_protect::REFUSALS = 3;
}

}  // namespace

namespace {

// With the real Smart Protect engine: three inspection blocks within the window make a block, and
// the next request is refused with the temporary page before it is inspected.
TEST(GatesWithSmartProtect, RepeatedInspectionBlocksLeadToATemporaryBlock) {
  // No other test here uses this policy number. Forgetting it before and after keeps this engine
  // state apart from theirs.
  const int64_t policy = 990017;
  smart_protect::forget_policy(policy);
  gatestest::Seen seen;
  gatestest::install(seen, std::nullopt, false);
  {
    // Keep the fakes for lists, country, record and forwarding; take the real engine.
    proxy::GateServices s = *proxy::gate_services();
    // Without a scripted lookup the real engine decides, with its default of 3 refusals, which
    // GateOutcomes' TearDown restores.
    s.blocked = nullptr;
    proxy::set_gate_services(std::move(s));
  }
  int runs = 0;
  auto pipeline = std::make_shared<modules::Pipeline>();
  pipeline->add(std::make_unique<gatestest::ScriptedModule>(
      "waf", ModuleVerdict::Block{"SQL injection", waf(5, true), 403}, &runs, nullptr));
  proxy::ProxyState state;
  state.pipeline = pipeline;
  state.challenges = std::make_shared<challenge::ChallengeStore>();
  proxy::SiteRow site;
  site.waf_policy_id = policy;
  site.rule_engine = "On";
  site.smart_protect = true;
  diag::Capture cap;
  auto send = [&] {
    proxy::Request req;
    req.head.method = "GET";
    req.head.target = req.head.path = "/q";
    req.body = std::make_shared<NoBody>();
    proxy::Endpoint peer(boost::asio::ip::make_address("203.0.113.77"), 1);
    return testsupport::run_sync(
        proxy::serve_site(state, site, peer, "h", std::move(req), std::chrono::steady_clock::now()));
  };
  // Each of these three requests is inspected and blocked. The third is the one that creates the
  // block.
  for (int i = 0; i < 3; ++i) {
    auto a = send();
    EXPECT_EQ(a.head.status, 403);
    EXPECT_NE(a.head.body.find("<h1>Request blocked</h1>"), std::string::npos);
  }
  EXPECT_EQ(cap.count("Smart Protect: blocked for 10 minutes after 3 refusals within 60 seconds"), 1u);
  auto refused = send();
  EXPECT_EQ(refused.head.status, 403);
  EXPECT_NE(refused.head.body.find("<h1>Temporarily blocked</h1>"), std::string::npos);
  // runs stays at 3: the fourth request was refused before the pipeline ran.
  EXPECT_EQ(runs, 3);  // the refused request was not inspected
  ASSERT_EQ(seen.records.size(), 4u);
  EXPECT_EQ(seen.records[3].block_reason,
            "Smart Protect: this address is blocked for another 10 minutes after 3 refused requests within 60 seconds");
  // The refusal record carries no WAF score, since no inspection took place.
  EXPECT_FALSE(seen.records[3].waf_score);
  smart_protect::forget_policy(policy);
  proxy::set_gate_services(std::nullopt);
}

}  // namespace

namespace {

// The services would refuse this client both through the block list and through Smart Protect.
// Over plain HTTP the answer is still a 307, because the redirect comes before the gates. Over TLS
// the gates run.
TEST(GatesRedirect, PlainRequestToARedirectingSiteIsRedirectedBeforeAnyGate) {
  gatestest::Seen seen;
  gatestest::install(seen, listed(iplist::Listed::Kind::Blocked), true);
  proxy::ProxyState state;
  state.challenges = std::make_shared<challenge::ChallengeStore>();
  proxy::SiteRow site;
  site.waf_policy_id = 1;
  site.rule_engine = "On";
  site.smart_protect = true;
  site.tls_redirect = true;
  site.has_cert = true;
  site.tls_port = 8443;
  for (bool tls : {false, true}) {
    state.tls = tls;
    proxy::Request req;
    req.head.method = "GET";
    req.head.target = "/a?b=1";
    bool q = false;
    proxy::split_target(req.head.target, req.head.path, req.head.query, q);
    req.body = std::make_shared<NoBody>();
    proxy::Endpoint peer(boost::asio::ip::make_address("192.0.2.1"), 1);
    auto a = testsupport::run_sync(
        proxy::serve_site(state, site, peer, "shop.example", std::move(req), std::chrono::steady_clock::now()));
    if (!tls) {
      EXPECT_EQ(a.head.status, 307);
      // The location is built from the host, the site's tls_port and the original target with its
      // query.
      EXPECT_EQ(a.head.header("location"), "https://shop.example:8443/a?b=1");
      EXPECT_EQ(seen.list_asks, 0);
      EXPECT_TRUE(seen.records.empty());
    } else {
      EXPECT_EQ(a.head.status, 403);  // over HTTPS the gates run: the block list refuses
    }
  }
  // This clears the services so that later tests start without these scripted answers.
  proxy::set_gate_services(std::nullopt);
}

}  // namespace
