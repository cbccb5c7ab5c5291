// The per-zone RE2::Set prefilter must decide exactly what matching every rule on its own decides.
#include <gtest/gtest.h>

#include <random>

#include "modules/waf.hpp"

namespace {

using modules::ModuleVerdict;
using modules::waf::Matching;
using modules::waf::RuleRow;
using modules::waf::SiteSnapshot;

// All randomness flows through one mt19937 seeded in the constructor, so a fixed seed reproduces
// the same snapshots and requests, and a failure report naming the snapshot and request indexes
// can be replayed.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  // n must be at least 1: for 0, n - 1 wraps to the largest size_t.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  int range(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // v must not be empty, since pick(0) has no valid range.
  template <class T>
  const T& one(const std::vector<T>& v) { return v[pick(v.size())]; }

  std::string atom() {
    static const std::vector<std::string> atoms = {
        "a", "b", "select", "script", "<", ">", "'", "=", "/", "\\.", "\\(", "%", "\\\\", "etc", "union",
        "[a-c]", "[^a]", "\\d", "\\w", "\\s", ".", "\\x00", "é", "\\pL", "[<>]", "or", "1",
    };
    // pick(8) takes 1 in 8 each for "+", "{1,3}" and a following "b?", and 5 in 8 for the plain
    // atom; the "b?" case still needs the atom itself, so no case makes the atom optional.
    std::string a = one(atoms);
    // Quantifiers that allow an empty match would make almost every rule match everything.
    switch (pick(8)) {
      case 0: return a + "+";
      case 1: return a + "{1,3}";
      case 2: return a + "b?";
      default: return a;
    }
  }

  // About 1 in 40 patterns is the invalid "(unclosed"; otherwise 1 in 4 is case-insensitive, 1 in
  // 8 gets each anchor, and 2 to 4 units follow, each an alternation of two atoms 1 time in 6 and
  // followed by a word boundary 1 time in 10.
  std::string pattern() {
    if (pick(40) == 0) return "(unclosed";  // invalid: never matches
    std::string p;
    if (pick(4) == 0) p += "(?i)";
    if (pick(8) == 0) p += "^";
    int n = range(2, 4);
    for (int i = 0; i < n; ++i) {
      if (pick(6) == 0) {
        p += "(" + atom() + "|" + atom() + ")";
      } else {
        p += atom();
      }
      if (pick(10) == 0) p += "\\b";
    }
    if (pick(8) == 0) p += "$";
    return p;
  }

  // The target length is drawn from 0 to max_len, but pieces are appended whole, so text can
  // overshoot it: a target of 3 reached with "select" ends at 6 bytes. The pieces mix plain words,
  // encoded-looking forms and raw bytes outside ASCII.
  std::string text(size_t max_len) {
    static const std::vector<std::string> pieces = {
        "a", "b", "c", "select", "SELECT", "Script", "<", ">", "%3C", "%3c", "%253C", "%u003C", "%uFF1C",
        "&lt;", "&#60;", "&amp;", "\\x3c", "\\u003c", "\\74", "\\\\3c ", "+", " ", "=", "&", "'", "/", "..",
        "%00", "1", "or", "etc", "union", "\xFF", "\xC3\xA9", "%2e", "\\", "(", ".",
    };
    std::string t;
    size_t len = pick(max_len + 1);
    while (t.size() < len) t += one(pieces);
    return t;
  }

  // The lower-case "any" and the unknown "bogus" zones exercise odd zone names. One snapshot in 20
  // may get a block threshold of 0, the rest 6 to 30; the challenge threshold ranges from -1 to
  // 12, and 1 in 4 policies runs DetectionOnly. Two rules in 3 get an external id 1000 + i, and 1
  // in 5 gets an action drawn from a list weighted towards "score". Exclusions aim at 1000 to 1000
  // + n, so 1000 + n matches no rule.
  SiteSnapshot snapshot() {
    static const std::vector<std::string> zones = {"URL", "ARGS", "BODY", "HEADERS", "ANY", "any", "bogus"};
    static const std::vector<std::string> actions = {"score", "score", "score", "block", "challenge", "log"};
    SiteSnapshot s;
    s.policy = modules::waf::SnapshotPolicy{1, "On", range(pick(20) == 0 ? 0 : 6, 30), range(-1, 12)};
    if (pick(4) == 0) s.policy->rule_engine = "DetectionOnly";
    int n = range(1, 40);
    for (int i = 0; i < n; ++i) {
      RuleRow r;
      r.id = i + 1;
      if (pick(3)) r.external_id = 1000 + i;
      r.name = "rule " + std::to_string(i);
      r.zone = one(zones);
      r.pattern = pattern();
      r.score = range(-3, 8);
      r.action = pick(5) == 0 ? one(actions) : "score";
      s.rules.push_back(std::move(r));
    }
    int ex = range(0, 3);
    for (int i = 0; i < ex; ++i) {
      modules::waf::Exclusion e;
      e.external_id = 1000 + range(0, n);
      e.path_prefix = pick(2) ? "" : "/a";
      s.exclusions.push_back(e);
    }
    return s;
  }

  // The path always starts with "/"; query, body and up to three headers are present at random,
  // and 1 body in 5 that exists may be up to 3000 bytes.
  modules::RequestContext request() {
    modules::RequestContext ctx;
    ctx.site = "s";
    ctx.path = "/" + text(30);
    if (pick(3)) ctx.query = text(60);
    if (pick(2)) ctx.body = text(pick(5) == 0 ? 3000 : 200);
    int h = range(0, 3);
    for (int i = 0; i < h; ++i) ctx.headers.push_back({"X-" + std::to_string(i), text(40)});
    ctx.client = boost::asio::ip::make_address("192.0.2.1");
    return ctx;
  }

 private:
  std::mt19937 rng_;
};

// The variant indexes must agree first; ASSERT_EQ returns from this function on a mismatch, so
// parts never visits different alternatives. Alternatives with a reason member compare reason and
// findings; others yield empty pairs that always match.
void expect_same(const ModuleVerdict& a, const ModuleVerdict& b) {
  ASSERT_EQ(a.v.index(), b.v.index());
  auto parts = [](const ModuleVerdict& v) -> std::pair<std::string, modules::Findings> {
    return std::visit(
        [](const auto& x) -> std::pair<std::string, modules::Findings> {
          if constexpr (requires { x.reason; }) return {x.reason, x.findings};
          return {};
        },
        v.v);
  };
  auto [ra, fa] = parts(a);
  auto [rb, fb] = parts(b);
  EXPECT_EQ(ra, rb);
  EXPECT_EQ(fa, fb);
}

TEST(Prefilter, AgreesWithRuleByRuleMatchingOnARandomCorpus) {
  // No pool is given because evaluate is handed each snapshot directly; compile is called once per
  // snapshot before its requests run.
  modules::waf::WafModule waf(nullptr);
  Gen g(20261215);
  size_t with_hits = 0, requests = 0;
  // 200 snapshots of 20 requests each give 4000 comparisons; the first mismatch reports where it
  // happened and stops the test.
  for (int s = 0; s < 200; ++s) {
    auto snap = g.snapshot();
    waf.compile(snap);
    for (int r = 0; r < 20; ++r) {
      auto ctx = g.request();
      auto fast = waf.evaluate(snap, ctx, Matching::Prefilter);
      auto slow = waf.evaluate(snap, ctx, Matching::RuleByRule);
      expect_same(fast, slow);
      if (HasFailure()) {
        ADD_FAILURE() << "snapshot " << s << " request " << r << " path " << testing::PrintToString(ctx.path);
        return;
      }
      ++requests;
      if (!std::holds_alternative<ModuleVerdict::Pass>(fast.v)) ++with_hits;
    }
  }
  // The corpus is only worth something when it hits often and misses often.
  EXPECT_GT(with_hits, requests / 5);
  // With 4000 requests the bounds are more than 800 and fewer than 3600 requests with a non-pass
  // verdict.
  EXPECT_LT(with_hits, requests - requests / 10);
}

}  // namespace
