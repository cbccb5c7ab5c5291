/*
 * End-to-end tests of the WAF module against a real database made by fixture::Db. A table of Cases
 * describes rules, exclusions, a request and the wanted verdict; run_case writes each case as a
 * fresh policy and site and runs one request through a Pipeline holding a WafModule, and check
 * compares the verdict and findings for both the "On" and "DetectionOnly" engines. Further tests
 * cover engine spelling, path prefix matching, logging of matched and skipped rules, snapshot
 * reloads driven by the generation counter, which rows a snapshot keeps, silent degradation on
 * failing reads, and reporting of invalid patterns.
 */
#include <gtest/gtest.h>

#include <memory>

#include "fixture.hpp"
#include "logging/diag.hpp"
#include "modules/generation.hpp"
#include "modules/mod.hpp"
#include "modules/waf.hpp"
#include "util/clock.hpp"

namespace {

using modules::Detection;
using modules::PipelineVerdict;
using modules::RequestContext;
using fixture::Rule;
namespace gen = modules::generation;

// The verdict wanted with the engine enforcing; check always expects Pass under DetectionOnly.
enum class Kind { Pass, Challenge, Block };

struct Request {
  std::string path = "/";
  std::optional<std::string> query;
  std::string body;
  std::vector<http::Header> headers;
  std::string client = "192.0.2.10";
};

// rule_index is resolved by run_case to the row id of that inserted rule; an empty prefix with no
// cidr applies to every path and client, as the catalogue exclusion case shows.
struct Excl {
  std::optional<int64_t> external_id;
  std::optional<size_t> rule_index;  // index into the case's rules, for custom rules
  std::string prefix;
  std::optional<std::string> cidr;
};

// A default Want is a plain pass with no hits, score 0, no block and no detection in either mode,
// which is what cases that must stay untouched use.
struct Want {
  Kind kind = Kind::Pass;          // with the engine enforcing
  std::string reason;              // "" for a plain pass
  std::optional<std::string> hits;  // the matched_rules JSON
  int64_t score = 0;
  bool block_reached = false;
  std::optional<Detection> enforcing;       // detection with the engine "On"
  std::optional<Detection> detection_only;  // detection with the engine "DetectionOnly"
};

// A block threshold of 0 still blocks every inspected request, while a challenge threshold of 0
// means there is no challenge step, as the cases below show.
struct Case {
  std::string name;
  int64_t block = 10, challenge = 0;
  std::vector<Rule> rules;
  std::vector<Excl> exclusions;
  Request req;
  Want want;
};

// kGe holds the UTF-8 bytes the module places between the score and the threshold in its reasons;
// ge("WAF score 10", "block threshold 10") joins the three parts with single spaces.
constexpr const char* kGe = "\xE2\x89\xA5";

std::string ge(const std::string& a, const std::string& b) { return a + " " + kGe + " " + b; }

// ctx.site is always "shop" whatever the inserted site is called; only site_id ties the request to
// its policy, and the log checks read the "shop" name from here.
RequestContext context(const Request& r, int64_t site_id) {
  RequestContext ctx;
  ctx.site = "shop";
  ctx.site_id = site_id;
  ctx.path = r.path;
  ctx.query = r.query;
  ctx.body = r.body;
  ctx.headers = r.headers;
  ctx.client = boost::asio::ip::make_address(r.client);
  return ctx;
}

class Waf : public ::testing::Test {
 protected:
  void SetUp() override { gen::reset_seen(); }
  void TearDown() override {
    util::Clock::set(nullptr);
    gen::reset_seen();
  }
};

// Builds the case's policy in `engine` mode and runs one request through a pipeline with the WAF.
// Each run gets a policy and a site of its own in `db`, so one database serves many runs.
PipelineVerdict run_case(fixture::Db& db, const Case& c, const std::string& engine) {
  // The static counter keeps policy and site names distinct across every call in the process, so
  // one database can hold many runs.
  static int runs = 0;
  const std::string n = std::to_string(++runs);
  auto policy = db.policy("p" + n, engine, c.block, c.challenge);
  auto site = db.site("shop" + n, policy);
  std::vector<int64_t> ids;
  // ids follows the order of c.rules, which is what lets Excl::rule_index name a custom rule by
  // its position.
  for (const auto& r : c.rules) ids.push_back(db.rule(policy, r));
  for (const auto& e : c.exclusions)
    db.exclusion(policy, e.external_id, e.rule_index ? std::optional<int64_t>(ids[*e.rule_index]) : std::nullopt,
                 e.prefix, e.cidr);
  modules::Pipeline p;
  // Each run builds its own WafModule over the shared pool.
  p.add(std::make_unique<modules::waf::WafModule>(db.pool()));
  auto ctx = context(c.req, site);
  return testsupport::run_sync(p.run(ctx));
}

// Under DetectionOnly the wanted kind becomes Pass and the wanted reason must appear as the single
// alert instead: the first case's block reason is an alert there. Detection is checked against
// detection_only or enforcing; an enforced block expects none, a would-block under DetectionOnly
// expects WouldBlock. A wrong alternative makes ASSERT_NE leave check before the findings are
// compared.
void check(const Case& c, const std::string& engine, const PipelineVerdict& v) {
  SCOPED_TRACE(c.name + " / " + engine);
  const bool dry = engine == "DetectionOnly";
  const Kind kind = dry ? Kind::Pass : c.want.kind;
  const auto& f = v.findings();
  switch (kind) {
    case Kind::Block: {
      auto* b = std::get_if<PipelineVerdict::Block>(&v.v);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->reason, c.want.reason);
      EXPECT_EQ(b->status, 403);
      break;
    }
    case Kind::Challenge: {
      auto* ch = std::get_if<PipelineVerdict::Challenge>(&v.v);
      ASSERT_NE(ch, nullptr);
      EXPECT_EQ(ch->reason, c.want.reason);
      break;
    }
    case Kind::Pass: {
      auto* pass = std::get_if<PipelineVerdict::Pass>(&v.v);
      ASSERT_NE(pass, nullptr);
      if (c.want.reason.empty()) {
        EXPECT_TRUE(pass->alerts.empty());
      } else {
        EXPECT_EQ(pass->alerts, (std::vector<modules::Alert>{{c.want.reason}}));
      }
      break;
    }
  }
  EXPECT_EQ(f.hits_json(), c.want.hits);
  EXPECT_EQ(f.score, c.want.score);
  EXPECT_EQ(f.block_reached, c.want.block_reached);
  EXPECT_EQ(f.detection, dry ? c.want.detection_only : c.want.enforcing);
}

// Both builders leave enabled at its default true; score_rule fixes the action to "score",
// action_rule fixes the zone to "ANY".
Rule score_rule(std::optional<int64_t> ext, std::string name, std::string pattern, int64_t score = 5,
                std::string zone = "ANY") {
  return Rule{ext, std::move(name), std::move(zone), std::move(pattern), score, "score"};
}
Rule action_rule(std::optional<int64_t> ext, std::string name, std::string pattern, std::string action,
                 int64_t score = 5) {
  return Rule{ext, std::move(name), "ANY", std::move(pattern), score, std::move(action)};
}

const std::vector<Case>& cases() {
  // Scoring cases: challenge rules add nothing to the total, so 6 + 4 = 10 from the score rules
  // reaches block 10 although the bot rule's 7 is listed; two challenge rules leave score 0 and
  // the first names the reason. A block rule sets the total to the block threshold, recorded as
  // its hit score 10 after 3, and the 50-point rule after it never runs. Negative scores give 8 -
  // 4 + 4 = 8, below 10. The unknown action "log" scores like "score", and the lower-case zone
  // "headers" matches the body.
  static const std::vector<Case> all = {
      {"two score rules reach the block threshold", 10, 0,
       {score_rule(1001, "union select", "(?i)union\\s+select"), score_rule(1002, "comment", "--")},
       {},
       {.path = "/q", .query = "id=1%20UNION%20SELECT%20--"},
       {Kind::Block, ge("WAF score 10", "block threshold 10"),
        R"([{"id":1001,"name":"union select","score":5},{"id":1002,"name":"comment","score":5}])", 10, true,
        std::nullopt, Detection::WouldBlock}},
      {"one rule reaches the challenge threshold", 10, 5,
       {score_rule(2001, "script tag", "<script")},
       {},
       {.path = "/", .query = "q=%3Cscript%3E"},
       {Kind::Challenge, ge("WAF score 5", "challenge threshold 5"),
        R"([{"id":2001,"name":"script tag","score":5}])", 5, false, std::nullopt, Detection::WouldChallenge}},
      {"without a challenge threshold a match below the block threshold is observed", 10, 0,
       {score_rule(2001, "script tag", "<script")},
       {},
       {.path = "/", .query = "q=%3Cscript%3E"},
       {Kind::Pass, "WAF score 5 below block threshold 10", R"([{"id":2001,"name":"script tag","score":5}])", 5,
        false, Detection::Observed, Detection::Observed}},
      {"a challenge rule gives way to a total that reaches the block threshold", 10, 0,
       {action_rule(3001, "bot", "curl/", "challenge", 7), score_rule(3002, "a", "evil", 6),
        score_rule(3003, "b", "e.il", 4)},
       {},
       {.path = "/evil", .headers = {{"User-Agent", "curl/8"}}},
       {Kind::Block, ge("WAF score 10", "block threshold 10"),
        R"([{"id":3001,"name":"bot","score":7},{"id":3002,"name":"a","score":6},{"id":3003,"name":"b","score":4}])",
        10, true, std::nullopt, Detection::WouldBlock}},
      {"the first challenge rule gives the reason", 10, 0,
       {action_rule(3101, "first", "curl", "challenge"), action_rule(3102, "second", "curl/8", "challenge")},
       {},
       {.headers = {{"User-Agent", "curl/8"}}},
       {Kind::Challenge, "WAF challenge rule matched: first",
        R"([{"id":3101,"name":"first","score":5},{"id":3102,"name":"second","score":5}])", 0, false, std::nullopt,
        Detection::WouldChallenge}},
      {"a block rule replaces the total and stops the evaluation", 10, 0,
       {score_rule(4001, "small", "attack", 3), action_rule(4002, "stopper", "attack", "block", 1),
        score_rule(4003, "after", "attack", 50)},
       {},
       {.path = "/attack"},
       {Kind::Block, "WAF block rule matched: stopper",
        R"([{"id":4001,"name":"small","score":3},{"id":4002,"name":"stopper","score":10}])", 10, true,
        std::nullopt, Detection::WouldBlock}},
      {"a block threshold of 0 blocks every inspected request", 0, 0,
       {score_rule(5001, "never", "no-such-text")},
       {},
       {.path = "/harmless"},
       {Kind::Block, ge("WAF score 0", "block threshold 0"), std::nullopt, 0, true, std::nullopt,
        Detection::WouldBlock}},
      {"negative scores lower the total", 10, 0,
       {score_rule(5101, "bad", "x", 8), score_rule(5102, "trusted", "token=", -4), score_rule(5103, "more", "x", 4)},
       {},
       {.path = "/x", .query = "token=1"},
       {Kind::Pass, "WAF score 8 below block threshold 10",
        R"([{"id":5101,"name":"bad","score":8},{"id":5102,"name":"trusted","score":-4},{"id":5103,"name":"more","score":4}])",
        8, false, Detection::Observed, Detection::Observed}},
      {"an unknown action scores and a custom rule has a null id", 5, 0,
       {action_rule(std::nullopt, "custom", "drop\\s+table", "log", 5)},
       {},
       {.body = "q=drop+table+users"},
       {Kind::Block, ge("WAF score 5", "block threshold 5"), R"([{"id":null,"name":"custom","score":5}])", 5, true,
        std::nullopt, Detection::WouldBlock}},
      {"a lower-case zone name matches every zone", 5, 0,
       {score_rule(6001, "in body", "passwd", 5, "headers")},
       {},
       {.body = "file=/etc/passwd"},
       {Kind::Block, ge("WAF score 5", "block threshold 5"), R"([{"id":6001,"name":"in body","score":5}])", 5, true,
        std::nullopt, Detection::WouldBlock}},
      {"a zone rule sees only its zone", 5, 0,
       {score_rule(6101, "args only", "passwd", 5, "ARGS"), score_rule(6102, "headers only", "passwd", 5, "HEADERS")},
       {},
       {.path = "/passwd", .body = "passwd"},
       {}},
      {"a request that matches nothing passes without findings", 10, 5,
       {score_rule(7001, "sqli", "(?i)union\\s+select")},
       {},
       {.path = "/index.html", .query = "page=2"},
       {}},
      {"a catalogue exclusion without prefix or client switches the rule off", 5, 0,
       {score_rule(1001, "noisy", "select"), score_rule(1002, "other", "nothing-here")},
       {{1001, std::nullopt, "", std::nullopt}},
       {.query = "select=1"},
       {}},
      {"a path exclusion sees through dot segments", 5, 0,
       {score_rule(1001, "upload", "\\.php")},
       {{1001, std::nullopt, "/upload", std::nullopt}},
       {.path = "/x/../upload/a.php"},
       {}},
      {"a path exclusion does not reach a sibling with the same start", 5, 0,
       {score_rule(1001, "upload", "\\.php")},
       {{1001, std::nullopt, "/upload", std::nullopt}},
       {.path = "/uploads/a.php"},
       {Kind::Block, ge("WAF score 5", "block threshold 5"), R"([{"id":1001,"name":"upload","score":5}])", 5, true,
        std::nullopt, Detection::WouldBlock}},
      {"a custom rule is excluded by its row id", 5, 0,
       {score_rule(std::nullopt, "custom", "secret"), score_rule(std::nullopt, "custom two", "secret", 1)},
       {{std::nullopt, 0, "", std::nullopt}},
       {.query = "secret"},
       {Kind::Pass, "WAF score 1 below block threshold 5", R"([{"id":null,"name":"custom two","score":1}])", 1,
        false, Detection::Observed, Detection::Observed}},
      {"a client exclusion does not apply to other clients", 5, 0,
       {score_rule(1001, "r", "x")},
       {{1001, std::nullopt, "", "10.0.0.0/8"}},
       {.path = "/x", .client = "192.168.1.5"},
       {Kind::Block, ge("WAF score 5", "block threshold 5"), R"([{"id":1001,"name":"r","score":5}])", 5, true,
        std::nullopt, Detection::WouldBlock}},
      {"an IPv4 client exclusion does not apply to an IPv4-mapped client", 5, 0,
       {score_rule(1001, "r", "x")},
       {{1001, std::nullopt, "", "10.0.0.0/8"}},
       {.path = "/x", .client = "::ffff:10.1.2.3"},
       {Kind::Block, ge("WAF score 5", "block threshold 5"), R"([{"id":1001,"name":"r","score":5}])", 5, true,
        std::nullopt, Detection::WouldBlock}},
      {"a client exclusion applies inside its block", 5, 0,
       {score_rule(1001, "r", "x")},
       {{1001, std::nullopt, "", "10.0.0.0/8"}},
       {.path = "/x", .client = "10.200.3.4"},
       {}},
      {"an IPv6 client exclusion applies inside its block", 5, 0,
       {score_rule(1001, "r", "x")},
       {{1001, std::nullopt, "/api", "2001:db8::/32"}},
       {.path = "/api/x", .client = "2001:db8:1::5"},
       {}},
  };
  return all;
}

// One database serves every case in both modes; each run_case call adds its own policy and site to
// it.
TEST_F(Waf, VerdictsInEnforcingAndDetectionOnlyModes) {
  fixture::Db db;
  for (const auto& c : cases()) {
    for (std::string engine : {"On", "DetectionOnly"}) check(c, engine, run_case(db, c, engine));
  }
}

// Only "Off" yields a pass with empty findings, so it skips inspection entirely; the rule scores 5
// against block 5, so any other spelling blocks.
TEST_F(Waf, EngineSpellingDecidesTheMode) {
  fixture::Db db;
  Case c{"", 5, 0, {score_rule(1, "r", "x")}, {}, {.path = "/x"}, {}};
  // Only "Off" exactly switches the WAF off; "off" and any other text enforce.
  EXPECT_TRUE(std::holds_alternative<PipelineVerdict::Pass>(run_case(db, c, "Off").v));
  EXPECT_TRUE(run_case(db, c, "Off").findings() == modules::Findings{});
  for (std::string engine : {"off", "detectiononly", "enforce"})
    EXPECT_TRUE(std::holds_alternative<PipelineVerdict::Block>(run_case(db, c, engine).v)) << engine;
}

// Prefixes match whole path segments and are case-sensitive; a trailing slash needs a segment
// after it, dot segments are resolved and backslashes act as slashes before matching. An encoded
// prefix still matches the plain path, but an encoded path does not match a plain prefix.
TEST_F(Waf, PrefixesMatchWholeSegments) {
  struct P {
    std::string prefix, path;
    bool excluded;
  };
  const P table[] = {
      {"/api", "/api", true},        {"/api", "/api/users", true},  {"/api", "/apiary", false},
      {"/api/", "/api/users", true}, {"/api/", "/api", false},      {"/api", "/API", false},
      {"/api", "/x/../api/v1", true}, {"/api", "/%61pi", false},    {"/upload", "\\upload\\a", true},
      {"/a%20b", "/a b/c", true},
  };
  fixture::Db db;
  for (const auto& t : table) {
    // The rule "." matches any non-empty text, and every path here is non-empty, so each request
    // scores 5 against block 5 and passes only when the exclusion applies.
    Case c{"", 5, 0, {score_rule(1001, "r", ".")}, {{1001, std::nullopt, t.prefix, std::nullopt}}, {.path = t.path}, {}};
    auto v = run_case(db, c, "On");
    EXPECT_EQ(std::holds_alternative<PipelineVerdict::Pass>(v.v), t.excluded) << t.prefix << " vs " << t.path;
  }
}

// "/x/../x" resolves to "/x", so the exclusion skips rule 1001; 1002 adds 3 in the URL zone and
// 1003 blocks, so 1004 is never evaluated and only two matches are logged.
TEST_F(Waf, LogsMatchedAndSkippedRules) {
  Case c{"", 10, 0,
         {score_rule(1001, "skipped", "x"), score_rule(1002, "hit", "x", 3, "URL"),
          action_rule(1003, "stop", "x", "block"), score_rule(1004, "never", "x")},
         {{1001, std::nullopt, "/x", std::nullopt}},
         {.path = "/x/../x"},
         {}};
  fixture::Db db;
  diag::Capture cap;
  run_case(db, c, "On");
  auto skipped = cap.find("WAF rule skipped: excluded for this site");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, diag::Level::debug);
  EXPECT_EQ(skipped[0].field("rule"), "skipped");
  EXPECT_EQ(skipped[0].field("site"), "shop");
  EXPECT_EQ(skipped[0].field("path"), "/x/../x");  // the raw path
  EXPECT_EQ(skipped[0].field("prefix"), "/x");
  auto matched = cap.find("WAF rule matched");
  ASSERT_EQ(matched.size(), 2u);  // the rule after the block rule is not evaluated
  EXPECT_EQ(matched[0].field("rule"), "hit");
  EXPECT_EQ(matched[0].field("zone"), "URL");
  EXPECT_EQ(matched[0].field("score"), "3");
  EXPECT_EQ(matched[0].field("action"), "score");
  EXPECT_EQ(matched[1].field("rule"), "stop");
  EXPECT_EQ(matched[1].field("action"), "block");
  auto blocked = cap.find("request blocked");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].field("module"), "waf");
  EXPECT_EQ(blocked[0].field("reason"), "WAF block rule matched: stop");
}

// The clock is set before any read, so every generation read follows manual time. The site starts
// with no policy, so the first inspect caches a snapshot without one under generation g.
TEST_F(Waf, SnapshotsFollowTheGeneration) {
  auto clock = std::make_shared<util::ManualClock>(util::SysTime(std::chrono::hours(480000)));
  util::Clock::set(clock);
  fixture::Db db;
  auto policy = db.policy("p", "On", 5);
  db.rule(policy, score_rule(1, "r", "attack"));
  auto site = db.site("shop", std::nullopt);
  modules::waf::WafModule waf(db.pool());
  auto ctx = context({.path = "/attack"}, site);
  auto inspect = [&] { return testsupport::run_sync(waf.inspect(ctx)); };

  EXPECT_TRUE(std::holds_alternative<modules::ModuleVerdict::Pass>(inspect().v));  // no policy yet
  const int64_t g = db.generation();
  db.exec("UPDATE sites SET waf_policy_id = " + std::to_string(policy));  // the trigger raises the counter
  EXPECT_GT(db.generation(), g);
  EXPECT_TRUE(std::holds_alternative<modules::ModuleVerdict::Pass>(inspect().v));  // read within the second
  // Put the counter back: the same generation keeps the cached snapshot, so no snapshot query runs.
  db.set_generation(g);
  clock->advance(std::chrono::seconds(5));
  // The counter is read again after 5 s but equals g, so the cached snapshot without a policy is
  // still used and the request passes.
  EXPECT_TRUE(std::holds_alternative<modules::ModuleVerdict::Pass>(inspect().v));
  db.set_generation(g + 1);
  clock->advance(std::chrono::seconds(1));
  // g + 1 makes the module load a new snapshot with the policy, and "/attack" scores 5, reaching
  // block 5.
  EXPECT_TRUE(std::holds_alternative<modules::ModuleVerdict::Block>(inspect().v));
}

// The disabled rule is dropped, the /33 prefix on an IPv4 address is dropped with one warning, an
// empty cidr becomes no client limit, and fd00::/8 parses as IPv6 with prefix 8; the two surviving
// exclusions keep their insertion order.
TEST_F(Waf, SnapshotReadsPolicyEnabledRulesAndUsableExclusions) {
  fixture::Db db;
  auto policy = db.policy("p", "DetectionOnly", 12, 4);
  auto off = db.rule(policy, Rule{1, "off", "ANY", "x", 5, "score", false});
  auto on = db.rule(policy, Rule{std::nullopt, "on", "BODY", "y", -2, "challenge", true});
  db.exclusion(policy, 7, std::nullopt, "/a", "10.0.0.1/33");  // oversize prefix: dropped
  db.exclusion(policy, 8, std::nullopt, "", "");               // empty text: every client
  db.exclusion(policy, std::nullopt, on, "/b", "fd00::/8");
  auto site = db.site("shop", policy);
  auto bare = db.site("bare", std::nullopt);
  modules::waf::WafModule waf(db.pool());

  diag::Capture cap;
  auto snap = testsupport::run_sync(waf.snapshot(site));
  ASSERT_TRUE(snap.policy);
  EXPECT_EQ(snap.policy->id, policy);
  EXPECT_EQ(snap.policy->rule_engine, "DetectionOnly");
  EXPECT_EQ(snap.policy->score_threshold, 12);
  EXPECT_EQ(snap.policy->challenge_threshold, 4);
  ASSERT_EQ(snap.rules.size(), 1u);
  EXPECT_EQ(snap.rules[0].id, on);
  EXPECT_EQ(snap.rules[0].external_id, std::nullopt);
  EXPECT_EQ(snap.rules[0].zone, "BODY");
  EXPECT_EQ(snap.rules[0].score, -2);
  EXPECT_EQ(snap.rules[0].action, "challenge");
  ASSERT_EQ(snap.exclusions.size(), 2u);
  EXPECT_EQ(snap.exclusions[0].external_id, 8);
  EXPECT_FALSE(snap.exclusions[0].client);
  EXPECT_EQ(snap.exclusions[1].rule_id, on);
  ASSERT_TRUE(snap.exclusions[1].client);
  EXPECT_FALSE(snap.exclusions[1].client->v4);
  EXPECT_EQ(snap.exclusions[1].client->prefix, 8);
  auto warn = cap.find("Ignoring a rule exclusion whose client block cannot be parsed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, diag::Level::warn);
  EXPECT_EQ(warn[0].field("cidr"), "10.0.0.1/33");
  (void)off;

  auto none = testsupport::run_sync(waf.snapshot(bare));
  EXPECT_FALSE(none.policy);
  EXPECT_TRUE(none.rules.empty());

  // A policy whose rules are all off keeps its policy and has no rules.
  db.exec("UPDATE waf_rules SET enabled = 0");
  auto all_off = testsupport::run_sync(waf.snapshot(site));
  EXPECT_TRUE(all_off.policy);
  EXPECT_TRUE(all_off.rules.empty());
}

// Each broken read empties only its own part: a broken exclusions query leaves policy and rules, a
// broken rules query leaves the policy, and a policy row that cannot be read leaves no policy.
// Nothing is logged in any of these cases.
TEST_F(Waf, FailedReadsDegradeTheSnapshotSilently) {
  fixture::Db db;
  auto policy = db.policy("p", "On", 5);
  db.rule(policy, score_rule(1, "r", "x"));
  auto site = db.site("shop", policy);
  modules::waf::WafModule waf(db.pool());
  diag::Capture cap;
  db.exec("ALTER TABLE policy_rule_exclusions RENAME COLUMN client_cidr TO gone");
  auto snap = testsupport::run_sync(waf.snapshot(site));
  EXPECT_TRUE(snap.policy);
  EXPECT_EQ(snap.rules.size(), 1u);
  EXPECT_TRUE(snap.exclusions.empty());
  db.exec("ALTER TABLE waf_rules RENAME COLUMN pattern TO gone");
  snap = testsupport::run_sync(waf.snapshot(site));
  EXPECT_TRUE(snap.policy);
  EXPECT_TRUE(snap.rules.empty());
  // A row that cannot be read as a policy counts as no policy.
  db.exec("UPDATE policies SET score_threshold = 'ten'");
  snap = testsupport::run_sync(waf.snapshot(site));
  EXPECT_FALSE(snap.policy);
  db.exec("UPDATE policies SET score_threshold = 10");
  db.exec("ALTER TABLE policies RENAME COLUMN rule_engine TO gone");
  snap = testsupport::run_sync(waf.snapshot(site));
  EXPECT_FALSE(snap.policy);
  EXPECT_TRUE(cap.events().empty());
}

// Both policies hold the same invalid text and three inspects touch both sites, yet one warning
// appears, naming the first rule, so failures are remembered by pattern text.
TEST_F(Waf, AnInvalidPatternIsReportedOnceAndNeverMatches) {
  fixture::Db db;
  auto p1 = db.policy("p1", "On", 5);
  auto p2 = db.policy("p2", "On", 5);
  auto bad1 = db.rule(p1, score_rule(1, "bad", "(unclosed"));
  db.rule(p2, score_rule(2, "bad too", "(unclosed"));
  auto s1 = db.site("one", p1);
  auto s2 = db.site("two", p2);
  modules::waf::WafModule waf(db.pool());
  diag::Capture cap;
  for (auto site : {s1, s2, s1}) {
    auto v = testsupport::run_sync(waf.inspect(context({.path = "/(unclosed"}, site)));
    EXPECT_TRUE(std::holds_alternative<modules::ModuleVerdict::Pass>(v.v));
  }
  auto warn = cap.events();
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, diag::Level::warn);
  EXPECT_EQ(warn[0].message, "WAF rule has invalid regex, skipping: missing ): (unclosed");
  EXPECT_EQ(warn[0].field("rule_id"), std::to_string(bad1));
  EXPECT_EQ(warn[0].field("pattern"), "(unclosed");

  // Fixed after the next change: the new text compiles, the old one stays known as invalid.
  db.exec("UPDATE waf_rules SET pattern = '\\(unclosed' WHERE policy_id = " + std::to_string(p1));
  // Clearing the remembered generation and writing a new value make the next inspect load a
  // snapshot with the escaped pattern, which matches the path literally and scores 5 against block
  // 5.
  gen::reset_seen();
  db.set_generation(3);
  auto v = testsupport::run_sync(waf.inspect(context({.path = "/(unclosed"}, s1)));
  EXPECT_TRUE(std::holds_alternative<modules::ModuleVerdict::Block>(v.v));
  // A different row id with the old text still gets no compiled pattern, and no second warning is
  // written for it.
  EXPECT_EQ(waf.compiled_pattern(modules::waf::RuleRow{.id = 9, .pattern = "(unclosed"}), nullptr);
  EXPECT_EQ(cap.count("WAF rule has invalid regex, skipping: missing ): (unclosed"), 1u);
}

}  // namespace
