/*
 * Tests the inspection pipeline and the Findings helpers it merges. FakeModule returns a fixed
 * ModuleVerdict and counts its calls through an int the test owns, so a test can see which modules
 * ran. The pipeline runs modules in add order; a Block or Challenge ends the run and is logged,
 * alerts seen before it are dropped but their findings are merged in, and a run where every module
 * lets the request through returns all alerts in module order. The remaining tests cover
 * Findings::merge, the hits JSON writer and reader, and the stored detection spellings.
 */
#include <gtest/gtest.h>

#include <memory>

#include "logging/diag.hpp"
#include "modules/mod.hpp"
#include "support/support.hpp"

namespace {

using modules::Detection;
using modules::Findings;
using modules::ModuleVerdict;
using modules::PipelineVerdict;
using modules::RuleHit;

class FakeModule final : public modules::InspectionModule {
 public:
  FakeModule(std::string name, ModuleVerdict verdict, int* calls) : name_(std::move(name)), v_(std::move(verdict)), calls_(calls) {}
  std::string_view name() const override { return name_; }
  boost::asio::awaitable<ModuleVerdict> inspect(const modules::RequestContext&) override {
    // calls_ is not owned; the int it points to must outlive every inspect, which holds here
    // because each test's counters live on its stack for the whole run.
    ++*calls_;
    co_return v_;
  }

 private:
  std::string name_;
  ModuleVerdict v_;
  int* calls_;
};

// One hit of 10 with block_reached set and no detection, unlike geo_findings, which has a
// detection and no hits or score.
Findings waf_findings() {
  Findings f;
  f.hits = {RuleHit{942100, "SQL injection", 10}};
  f.score = 10;
  f.block_reached = true;
  return f;
}

Findings geo_findings() {
  Findings f;
  f.detection = Detection::WouldBlock;
  return f;
}

// An empty RequestContext is enough because FakeModule ignores it; run_sync waits for the
// coroutine and returns its verdict.
PipelineVerdict run(modules::Pipeline& p) {
  modules::RequestContext ctx;
  return testsupport::run_sync(p.run(ctx));
}

TEST(Pipeline, WithoutModulesPassesWithNothing) {
  modules::Pipeline p;
  auto v = run(p);
  auto* pass = std::get_if<PipelineVerdict::Pass>(&v.v);
  ASSERT_NE(pass, nullptr);
  EXPECT_TRUE(pass->alerts.empty());
  EXPECT_EQ(pass->findings, Findings{});
}

// geoip blocks first, so waf never runs (its counter stays 0) and the block carries only geoip's
// empty findings.
TEST(Pipeline, ABlockEndsTheRunBeforeLaterModules) {
  int geo = 0, waf = 0;
  modules::Pipeline p;
  p.add(std::make_unique<FakeModule>("geoip", ModuleVerdict::Block{"Country CN is blocked", {}, 403}, &geo));
  p.add(std::make_unique<FakeModule>("waf", ModuleVerdict::Alert{"x", waf_findings()}, &waf));
  diag::Capture cap;
  auto v = run(p);
  auto* b = std::get_if<PipelineVerdict::Block>(&v.v);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->reason, "Country CN is blocked");
  EXPECT_EQ(b->status, 403);
  EXPECT_TRUE(b->findings.hits.empty());
  EXPECT_EQ(geo, 1);
  EXPECT_EQ(waf, 0);
  auto ev = cap.find("request blocked");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].level, diag::Level::info);
  EXPECT_EQ(ev[0].field("module"), "geoip");
  EXPECT_EQ(ev[0].field("reason"), "Country CN is blocked");
  EXPECT_EQ(ev[0].field("status"), "403");
}

// The merged findings take WouldBlock from geoip's alert and the single 942100 hit from waf's
// block; the alert itself is only logged at debug level and does not appear in the verdict.
TEST(Pipeline, AnAlertThenABlockMergesBothFindingsAndDropsTheAlert) {
  int geo = 0, waf = 0;
  modules::Pipeline p;
  p.add(std::make_unique<FakeModule>("geoip", ModuleVerdict::Alert{"would block CN", geo_findings()}, &geo));
  p.add(std::make_unique<FakeModule>("waf", ModuleVerdict::Block{"WAF block rule matched: x", waf_findings(), 403}, &waf));
  diag::Capture cap;
  auto v = run(p);
  auto* b = std::get_if<PipelineVerdict::Block>(&v.v);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->reason, "WAF block rule matched: x");
  Findings want = geo_findings();
  want.merge(waf_findings());
  EXPECT_EQ(b->findings, want);
  EXPECT_EQ(b->findings.detection, Detection::WouldBlock);
  EXPECT_EQ(b->findings.hits.size(), 1u);
  auto alerts = cap.find("module alert");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].level, diag::Level::debug);
  EXPECT_EQ(alerts[0].field("module"), "geoip");
  EXPECT_EQ(alerts[0].field("reason"), "would block CN");
}

// The score is 10 because geo_findings adds 0 to waf_findings' 10; c == 1 shows the module after
// the alerts still runs.
TEST(Pipeline, AlertsAreKeptInModuleOrderWhenEveryModuleLetsThrough) {
  int a = 0, b = 0, c = 0;
  modules::Pipeline p;
  p.add(std::make_unique<FakeModule>("geoip", ModuleVerdict::Alert{"first", geo_findings()}, &a));
  p.add(std::make_unique<FakeModule>("waf", ModuleVerdict::Alert{"second", waf_findings()}, &b));
  p.add(std::make_unique<FakeModule>("more", ModuleVerdict::Pass{}, &c));
  auto v = run(p);
  auto* pass = std::get_if<PipelineVerdict::Pass>(&v.v);
  ASSERT_NE(pass, nullptr);
  EXPECT_EQ(pass->alerts, (std::vector<modules::Alert>{{"first"}, {"second"}}));
  EXPECT_EQ(pass->findings.score, 10);
  EXPECT_TRUE(pass->findings.block_reached);
  EXPECT_EQ(c, 1);
}

// geoip's alert has empty findings, so after merging the challenge's findings still equal
// waf_findings exactly.
TEST(Pipeline, AChallengeEndsTheRunWithItsReason) {
  int a = 0, b = 0;
  modules::Pipeline p;
  p.add(std::make_unique<FakeModule>("geoip", ModuleVerdict::Alert{"noted", {}}, &a));
  p.add(std::make_unique<FakeModule>("waf", ModuleVerdict::Challenge{"WAF challenge rule matched: c", waf_findings()}, &b));
  diag::Capture cap;
  auto v = run(p);
  auto* ch = std::get_if<PipelineVerdict::Challenge>(&v.v);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(ch->reason, "WAF challenge rule matched: c");
  EXPECT_EQ(ch->findings, waf_findings());
  ASSERT_EQ(cap.count("request challenged"), 1u);
  EXPECT_EQ(cap.find("request challenged")[0].field("module"), "waf");
}

// Each row merges other into mine: WouldBlock beats WouldChallenge in either order, any detection
// beats none, and none with none stays none.
TEST(Findings, MergeKeepsTheStrongerDetection) {
  using D = std::optional<Detection>;
  struct Case {
    D mine, other, want;
  };
  const Case cases[] = {
      {std::nullopt, Detection::Observed, Detection::Observed},
      {Detection::WouldChallenge, Detection::WouldBlock, Detection::WouldBlock},
      {Detection::WouldBlock, Detection::WouldChallenge, Detection::WouldBlock},
      {Detection::Observed, std::nullopt, Detection::Observed},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Findings a, b;
    a.detection = c.mine;
    b.detection = c.other;
    a.merge(std::move(b));
    EXPECT_EQ(a.detection, c.want);
  }
}

// Hits are appended after a's own in their order, scores add to 3 + 3 = 6, and b's block_reached
// carries over to a.
TEST(Findings, MergeAppendsHitsAndAddsScores) {
  Findings a, b;
  a.hits = {{1, "one", 3}};
  a.score = 3;
  b.hits = {{std::nullopt, "two", -1}, {2, "three", 4}};
  b.score = 3;
  b.block_reached = true;
  a.merge(std::move(b));
  EXPECT_EQ(a.hits, (std::vector<RuleHit>{{1, "one", 3}, {std::nullopt, "two", -1}, {2, "three", 4}}));
  EXPECT_EQ(a.score, 6);
  EXPECT_TRUE(a.block_reached);
}

// No hits gives no JSON at all; with hits, quotes in a name are escaped, an absent id is written
// as null, and parse_hits_json reads the text back into equal hits.
TEST(Findings, HitsJsonIsAbsentWithoutHitsAndCompactOtherwise) {
  EXPECT_EQ(Findings{}.hits_json(), std::nullopt);
  Findings f;
  f.hits = {{942100, "SQL \"injection\"", 5}, {std::nullopt, "custom", -2}};
  EXPECT_EQ(f.hits_json(),
            R"([{"id":942100,"name":"SQL \"injection\"","score":5},{"id":null,"name":"custom","score":-2}])");
  auto back = modules::parse_hits_json(*f.hits_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f.hits);
}

// A missing or null id both read as no id and an unknown key is ignored; text that is not JSON, an
// object instead of an array, an entry without name or score, or a non-object entry makes the
// whole parse fail.
TEST(Findings, ReaderAcceptsMissingIdsAndUnknownKeysButNeedsNameAndScore) {
  auto ok = modules::parse_hits_json(R"([{"name":"a","score":1,"extra":true},{"id":null,"name":"b","score":2},{"id":7,"name":"c","score":3}])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<RuleHit>{{std::nullopt, "a", 1}, {std::nullopt, "b", 2}, {7, "c", 3}}));
  for (const char* bad : {"not json", "{}", R"([{"id":1,"score":1}])", R"([{"id":1,"name":"x"}])", R"([1])"})
    EXPECT_EQ(modules::parse_hits_json(bad), std::nullopt) << bad;
}

// These are the exact texts detection_text produces for each Detection value.
TEST(Detection, StoredSpellings) {
  EXPECT_EQ(modules::detection_text(Detection::Observed), "observed");
  EXPECT_EQ(modules::detection_text(Detection::WouldChallenge), "would_challenge");
  EXPECT_EQ(modules::detection_text(Detection::WouldBlock), "would_block");
}

}  // namespace
