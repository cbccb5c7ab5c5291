/*
 * Checks the router against the full management route table and in small targeted setups.
 * full_router registers every row of routelist::kRoutes with a handler that echoes its own name
 * and the parameters it received, so a response body shows which route matched and what it
 * captured. call builds a bare Request and runs handle synchronously. The tests cover match
 * precedence, 404 versus 405 with the Allow header, refusal of conflicting patterns at
 * registration, per-route body limits, and how layers wrap both handlers and the router's own
 * answers.
 */
#include <gtest/gtest.h>

#include "http/router.hpp"
#include "route_list.hpp"
#include "support/support.hpp"

namespace {

// A router carrying the whole management route list, each handler answering with its own name and the
// parameters it received.
std::shared_ptr<http::Router> full_router() {
  auto r = std::make_shared<http::Router>();
  for (const auto& row : routelist::kRoutes) {
    // The handler text is copied into a std::string that the lambda captures by value, so each
    // registered handler carries its own name after the loop moves on.
    std::string name(row.handler);
    r->route(row.method, row.pattern, [name](http::Request& req) -> boost::asio::awaitable<http::Response> {
      std::string body = name;
      // In the table below, parameters come out in key order, for example id=7 before name=p1.
      for (const auto& [k, v] : req.params) body += " " + k + "=" + v;
      co_return http::text(200, body);
    });
  }
  return r;
}

// target is set equal to path, so these requests carry no query.
http::Response call(const http::Router& r, std::string method, std::string path) {
  http::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.target = req.path;
  return testsupport::run_sync(r.handle(req));
}

// Matching each pattern's own text, with its {name} segments taken literally, must land on the
// route that declared it, so no other listed pattern shadows it.
TEST(Router, EveryRouteOfTheListIsReachedByItsOwnPattern) {
  auto r = full_router();
  for (const auto& row : routelist::kRoutes) {
    auto m = r->match(row.pattern);
    EXPECT_TRUE(m.found) << row.pattern;
    EXPECT_EQ(m.pattern, row.pattern);
  }
}

struct Case {
  const char* method;
  const char* path;
  int status;
  const char* body;  // handler name and parameters, or "" for a router answer
  const char* allow;  // expected allow header for 405
};

// A literal segment wins over a parameter in the same position, but when the literal branch cannot
// finish the path the match falls back to the parameter: /certs/new reaches the literal route,
// while /certs/new/delete reaches the delete route with name=new. Parameters are percent-decoded
// after splitting, so %2F puts a slash in name without adding a segment, while a real extra slash
// gives 404. A catch-all needs at least one character. A path matched only under other methods
// gives 405, with Allow sorted and comma-joined and HEAD listed beside GET.
TEST(Router, MatchingTable) {
  auto r = full_router();
  const Case cases[] = {
      // literal before parameter, falling back to the parameter when the rest does not fit
      {"GET", "/certs/new", 200, "certs::get_cert_new", nullptr},
      {"POST", "/certs/new/delete", 200, "certs::post_cert_delete name=new", nullptr},
      {"GET", "/sites/new/edit", 200, "sites::get_site_edit name=new", nullptr},
      {"GET", "/sites/new", 200, "sites::get_site_new", nullptr},
      {"POST", "/updates/geo/fetch", 200, "updates::post_update_now kind=geo", nullptr},
      {"POST", "/updates/lists/fetch", 200, "updates::post_update_now kind=lists", nullptr},
      {"POST", "/updates/lists/upload", 200, "updates::post_upload kind=lists", nullptr},
      {"POST", "/updates/rules/upload", 200, "updates::post_upload kind=rules", nullptr},
      {"POST", "/updates/lists/apply", 200, "updates::post_apply_lists", nullptr},
      {"POST", "/updates/geo/revert", 200, "updates::post_revert_geo", nullptr},
      {"POST", "/updates/geo/apply", 200, "updates::post_apply_geo", nullptr},
      {"POST", "/iplists/feeds/remove", 200, "iplists::post_ip_remove id=feeds", nullptr},
      {"POST", "/iplists/feeds/abc/save", 200, "iplists::post_feed_save id=abc", nullptr},
      {"POST", "/iplists/update", 200, "iplists::post_feeds_update", nullptr},
      {"POST", "/policy/p1/rules/update/owasp", 200, "policy::post_apply_rule_update name=p1 set_id=owasp", nullptr},
      {"POST", "/policy/p1/rules/7/toggle", 200, "rules::post_rule_toggle id=7 name=p1", nullptr},
      {"POST", "/policy/p1/rules/sets/toggle", 200, "rules::post_rule_toggle id=sets name=p1", nullptr},
      {"GET", "/policy/new", 200, "policy::get_policy_new", nullptr},
      {"GET", "/policy/new/edit", 200, "policy::get_policy_edit name=new", nullptr},
      {"GET", "/policy/x/rules/catalog", 200, "rules::get_rules_catalog name=x", nullptr},
      {"POST", "/policy/x/rules/catalog", 200, "rules::post_rules_catalog name=x", nullptr},
      {"GET", "/rules/new", 200, "rules::get_custom_rule_new", nullptr},
      {"GET", "/rules/12/edit", 200, "rules::get_rule_edit_global id=12", nullptr},
      {"POST", "/accounts/abc/delete", 200, "accounts::post_account_delete id=abc", nullptr},
      {"GET", "/sites/a%20b/edit", 200, "sites::get_site_edit name=a b", nullptr},
      {"GET", "/certs/a%2Fb", 200, "certs::get_cert_detail name=a/b", nullptr},
      {"GET", "/static/css/app.css", 200, "assets::serve_static path=css/app.css", nullptr},
      {"GET", "/static/a", 200, "assets::serve_static path=a", nullptr},
      {"GET", "/", 200, "dashboard::get_dashboard", nullptr},
      // HEAD through GET
      {"HEAD", "/login", 200, "login::get_login", nullptr},
      // unknown paths
      {"GET", "/sites/", 404, "", nullptr},
      {"GET", "/static", 404, "", nullptr},
      {"GET", "/static/", 404, "", nullptr},
      {"GET", "/nope", 404, "", nullptr},
      {"GET", "//", 404, "", nullptr},
      {"GET", "/sites//edit", 404, "", nullptr},
      {"POST", "/certs/a/b/delete", 404, "", nullptr},
      // known path, unserved method
      {"GET", "/sites/create", 405, "", "POST"},
      {"POST", "/sites", 405, "", "GET,HEAD"},
      {"HEAD", "/sites/create", 405, "", "POST"},
      {"OPTIONS", "/login", 405, "", "GET,HEAD,POST"},
      {"PUT", "/setup", 405, "", "GET,HEAD,POST"},
      {"DELETE", "/policy/x/rules/catalog", 405, "", "GET,HEAD,POST"},
      {"POST", "/certs/new", 405, "", "GET,HEAD"},
      {"GET", "/updates/geo/apply", 405, "", "POST"},
  };
  for (const auto& c : cases) {
    auto res = call(*r, c.method, c.path);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
    if (c.allow) EXPECT_EQ(res.header("allow").value_or("<none>"), c.allow) << c.method << " " << c.path;
  }
}

// Precedence depends on segment kind, not registration order, so both routers must give literal
// for /a/b and param for /a/b/c.
TEST(Router, MatchingDoesNotDependOnTheOrderRoutesAreAdded) {
  http::Router fwd, back;
  auto h = [](std::string n) {
    return [n](http::Request&) -> boost::asio::awaitable<http::Response> { co_return http::text(200, n); };
  };
  fwd.route("GET", "/a/{x}/c", h("param")).route("GET", "/a/b", h("literal"));
  back.route("GET", "/a/b", h("literal")).route("GET", "/a/{x}/c", h("param"));
  for (auto* r : {&fwd, &back}) {
    EXPECT_EQ(call(*r, "GET", "/a/b").body, "literal");
    EXPECT_EQ(call(*r, "GET", "/a/b/c").body, "param");
  }
}

// The same method with a differently named parameter in the same position (name versus id) throws
// std::logic_error, as do an exact repeat, a catch-all that is not the last segment, and a pattern
// not starting with '/'. The same pattern under another method is accepted.
TEST(Router, RefusesAmbiguousOrDuplicateRoutes) {
  auto h = [](http::Request&) -> boost::asio::awaitable<http::Response> { co_return http::Response{}; };
  http::Router r;
  r.route("GET", "/a/{name}", h);
  EXPECT_THROW(r.route("GET", "/a/{id}/x", h), std::logic_error);
  EXPECT_THROW(r.route("GET", "/a/{name}", h), std::logic_error);
  EXPECT_THROW(r.route("GET", "/b/{*rest}/x", h), std::logic_error);
  EXPECT_THROW(r.route("GET", "no-slash", h), std::logic_error);
  EXPECT_NO_THROW(r.route("POST", "/a/{name}", h));
}

// A route without a BodyLimit gets the 2 MiB default, 2097152 = 2 × 1048576. BodyLimit{64u << 20}
// gives 67108864, and BodyLimit{std::nullopt} leaves no limit, which the handler reports as none.
TEST(Router, BodyLimitIsSetPerEndpoint) {
  http::Router r;
  auto report = [](http::Request& req) -> boost::asio::awaitable<http::Response> {
    co_return http::text(200, req.body_limit ? std::to_string(*req.body_limit) : "none");
  };
  r.route("POST", "/small", report)
      .route("POST", "/big", report, http::BodyLimit{64u << 20})
      .route("POST", "/any", report, http::BodyLimit{std::nullopt});
  EXPECT_EQ(call(r, "POST", "/small").body, "2097152");
  EXPECT_EQ(call(r, "POST", "/big").body, "67108864");
  EXPECT_EQ(call(r, "POST", "/any").body, "none");
}

// The last layer added runs outermost, so the trace reads outer>, inner>, <inner, <outer. The same
// wrapping covers the router's 404 for /missing and its 405 for POST /page. default_header adds
// x-frame-options only when the response lacks it: the handler's SAMEORIGIN is kept, and router
// answers get DENY.
TEST(Router, LayersWrapEndpointsRefusalsAndFallbackInOrder) {
  http::Router r;
  r.route("GET", "/page", [](http::Request&) -> boost::asio::awaitable<http::Response> {
    http::Response res = http::text(200, "page");
    res.set("x-frame-options", "SAMEORIGIN");
    co_return res;
  });
  std::vector<std::string> trace;
  // Each layer built here records its name before and after awaiting next. trace is captured by
  // reference so the test's own vector sees the entries.
  auto tracer = [&trace](std::string name) {
    return [&trace, name](http::Request& req, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
      trace.push_back(name + ">");
      auto res = co_await next(req);
      trace.push_back("<" + name);
      co_return res;
    };
  };
  r.layer(tracer("inner")).layer(http::default_header("x-frame-options", "DENY")).layer(tracer("outer"));
  for (const char* path : {"/page", "/missing"}) {
    trace.clear();
    auto res = call(r, "GET", path);
    EXPECT_EQ((std::vector<std::string>{"outer>", "inner>", "<inner", "<outer"}), trace) << path;
    EXPECT_EQ(res.header("x-frame-options").value_or(""), std::string(path) == "/page" ? "SAMEORIGIN" : "DENY");
  }
  auto res = call(r, "POST", "/page");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.header("x-frame-options").value_or(""), "DENY");
}

// A layer that returns without awaiting next keeps the handler from running. Because layers also
// wrap the method check, a PUT to a POST-only path gets the layer's 403 instead of 405.
TEST(Router, ALayerThatAnswersItselfKeepsTheHandlerFromRunning) {
  http::Router r;
  bool ran = false;
  r.route("POST", "/x", [&ran](http::Request&) -> boost::asio::awaitable<http::Response> {
    ran = true;
    co_return http::text(200, "x");
  });
  r.layer([](http::Request& req, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
    if (req.method != "GET") co_return http::text(403, "refused");
    co_return co_await next(req);
  });
  EXPECT_EQ(call(r, "POST", "/x").status, 403);
  EXPECT_FALSE(ran);
  // the refusal comes before the 405 of a path that only serves POST
  EXPECT_EQ(call(r, "PUT", "/x").status, 403);
}

}  // namespace
