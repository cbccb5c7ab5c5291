// The inspection run of a request that passed every gate, the adjustments for published lists and
// detection-only policies, and the verdict: block page, challenge page, or forwarding.
#include <algorithm>

#include "challenge/challenge.hpp"
#include "modules/mod.hpp"
#include "proxy/gates.hpp"
#include "proxy/pages.hpp"
#include "util/blocking.hpp"

namespace proxy {
namespace {

using modules::Detection;

// Only ever raises. An unset detection takes `d`, and a set one is replaced only when it compares
// below `d`, so a stronger earlier level survives.
void raise_to(modules::Findings& f, Detection d) {
  if (!f.detection || *f.detection < d) f.detection = d;
}

// Alert reasons in order, separated by "; ". No alerts gives an empty string, which leaves the
// outcome's block_reason unset later.
std::string join(const std::vector<modules::Alert>& alerts) {
  std::string out;
  for (const auto& a : alerts) {
    if (!out.empty()) out += "; ";
    out += a.reason;
  }
  return out;
}

}  // namespace

// `g` is taken by value so its inspected body and prefix can be moved out. Every path records the
// visit exactly once or hands it to forward.
boost::asio::awaitable<Answer> inspect_and_decide(const ProxyState& state, const SiteRow& site, Gated g) {
  const auto services = gate_services();
  const std::string client_text = g.visit.client_ip;
  const bool allowed = g.listed && g.listed->kind == iplist::Listed::Kind::Allowed;

  // 1. The inspection, skipped for an address on the allow list.
  modules::PipelineVerdict verdict{modules::PipelineVerdict::Pass{}};
  // With no pipeline, or an allow-listed address, the verdict stays a Pass with empty findings.
  if (!allowed && state.pipeline) {
    modules::RequestContext ctx;
    ctx.headers = g.incoming.headers;
    ctx.site = site.name;
    ctx.path = g.incoming.path;
    ctx.query = g.incoming.query;
    ctx.body = std::move(g.inspected);
    ctx.site_id = site.id;
    ctx.client = g.client;
    verdict = co_await state.pipeline->run(ctx);
  }
  // Only what the inspection itself blocked or challenged can count towards Smart Protect.
  const bool inspection_refused = !std::holds_alternative<modules::PipelineVerdict::Pass>(verdict.v);

  // 2. Adjustments.
  if (auto* pass = std::get_if<modules::PipelineVerdict::Pass>(&verdict.v)) {
    const bool published = g.listed && g.listed->kind == iplist::Listed::Kind::Published;
    // A published list answering with a challenge turns a pass into a challenge, unless the client
    // is already cleared or the policy only detects. This challenge does not set
    // inspection_refused, so it never counts towards Smart Protect.
    if (published && g.listed->response == iplist::Response::Challenge && !g.cleared && !g.detection_only) {
      verdict = modules::PipelineVerdict::Challenge{published_list_reason(g.listed->name), std::move(pass->findings)};
    } else if (g.detection_only) {
      if (g.listed && g.listed->kind == iplist::Listed::Kind::Blocked) {
        pass->alerts.push_back({"Client address is on the block list"});
        raise_to(pass->findings, Detection::WouldBlock);
      } else if (published) {
        pass->alerts.push_back({published_list_reason(g.listed->name)});
        raise_to(pass->findings, g.listed->response == iplist::Response::Block ? Detection::WouldBlock
                                                                                : Detection::WouldChallenge);
      }
      // The address was already blocked by Smart Protect when the request arrived, so the
      // detection is set to WouldBlock outright.
      if (g.watch.block) {
        pass->alerts.push_back({g.watch.block->refusal()});
        pass->findings.detection = Detection::WouldBlock;
      }
    }
  }

  // 3. The verdict.
  if (auto* block = std::get_if<modules::PipelineVerdict::Block>(&verdict.v)) {
    // An offence is counted only when the findings reached blocking and the policy enforces. count
    // also ignores it when Smart Protect does not apply.
    if (block->findings.block_reached && !g.detection_only) g.watch.count(g.client, block->reason);
    Outcome o;
    o.status_code = block->status;
    o.blocked = true;
    o.block_reason = block->reason;
    o.waf_score = block->findings.score;
    o.matched_rules = block->findings.hits_json();
    services->record(state, g.visit, std::move(o));
    co_return Answer(blocked_response(block->status, client_text, false));
  }
  if (auto* ch = std::get_if<modules::PipelineVerdict::Challenge>(&verdict.v)) {
    if (!g.cleared) {
      // inspection_refused keeps the published-list challenge from step 2 from being counted.
      if (inspection_refused && ch->findings.block_reached && !g.detection_only) g.watch.count(g.client, ch->reason);
      std::string dest = g.incoming.path;
      if (g.incoming.query) dest += "?" + *g.incoming.query;
      // Drawing the picture is CPU work: done on the worker pool, not on the connection's thread.
      auto draw = [store = state.challenges, dest, client_text] { return store->issue(dest, client_text); };
      auto issued = co_await blocking::run(std::move(draw));
      Outcome o;
      // An empty issue result means too many challenges are outstanding: 429 is recorded and the
      // too-many page is sent, otherwise 200 with the picture.
      o.status_code = issued ? 200 : 429;
      o.blocked = false;
      o.block_reason = "challenge: " + ch->reason;
      o.waf_score = ch->findings.score;
      o.matched_rules = ch->findings.hits_json();
      services->record(state, g.visit, std::move(o));
      if (!issued) co_return Answer(too_many_challenges());
      co_return Answer(challenge_response(issued->id, issued->image, false));
    }
    // A valid clearance skips the challenge: forwarded with nothing noted.
    std::optional<PassNote> none;
    co_return co_await services->forward(state, site, g.incoming, g.visit, none, std::move(g.prefix), g.can_upgrade);
  }
  auto& pass = std::get<modules::PipelineVerdict::Pass>(verdict.v);
  std::optional<PassNote> note;
  // A note is made only when a detection level was set. Without one the forwarded outcome carries
  // no score or rules.
  if (pass.findings.detection) {
    PassNote n;
    n.detection = std::string(modules::detection_text(*pass.findings.detection));
    n.matched_rules = pass.findings.hits_json();
    n.score = pass.findings.score;
    n.reasons = join(pass.alerts);
    note = std::move(n);
  }
  co_return co_await services->forward(state, site, g.incoming, g.visit, note, std::move(g.prefix), g.can_upgrade);
}

}  // namespace proxy
