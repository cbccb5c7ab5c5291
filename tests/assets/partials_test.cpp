// The shipped partials rendered with small contexts of the shape their pages pass.
#include <gtest/gtest.h>

#include "assets/assets.hpp"

using nlohmann::json;

namespace {

std::string render_partial(const std::string& name, const json& ctx) {
  std::vector<assets::File> files(assets::Templates::files().begin(), assets::Templates::files().end());
  std::string page = "{% include '" + name + "' %}";
  files.push_back({"partial_test.html", "text/html", page});
  auto engine = assets::template_engine_from(files);
  EXPECT_TRUE(engine.ok()) << engine.error();
  if (!engine) return "";
  auto r = (*engine)->render("partial_test.html", ctx);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : "";
}

bool has(const std::string& s, const std::string& needle) { return s.find(needle) != std::string::npos; }

TEST(SiteFields, EditorShowsThePoolAndItsState) {
  json site = {{"name", "shop"}, {"server_name", "shop.example.com"}, {"aliases", "www.shop.example.com"},
               {"affinity", true}, {"backend_tls_insecure", false},
               {"upstreams", {{{"url", "http://10.0.0.1:80"}, {"weight", 1}, {"enabled", true}, {"failures", 0}, {"out_for", nullptr}},
                              {{"url", "http://10.0.0.2:80"}, {"weight", 3}, {"enabled", false}, {"failures", 0}, {"out_for", nullptr}},
                              {{"url", "http://10.0.0.3:80"}, {"weight", 1}, {"enabled", true}, {"failures", 2}, {"out_for", nullptr}},
                              {{"url", "http://10.0.0.4:80"}, {"weight", 2}, {"enabled", true}, {"failures", 3}, {"out_for", 17}}}}};
  std::string out = render_partial("_site_fields.html", {{"site", site}});
  EXPECT_TRUE(has(out, ">http:&#x2F;&#x2F;10.0.0.1:80\nhttp:&#x2F;&#x2F;10.0.0.2:80 3 off\nhttp:&#x2F;&#x2F;10.0.0.3:80\n"
                       "http:&#x2F;&#x2F;10.0.0.4:80 2\n</textarea>")) << out;
  EXPECT_TRUE(has(out, "value=\"shop\" disabled"));
  EXPECT_FALSE(has(out, "name=\"name\""));  // the name is fixed once the site exists
  EXPECT_TRUE(has(out, "in rotation"));
  EXPECT_TRUE(has(out, "switched off"));
  EXPECT_TRUE(has(out, "failing</span>, 2 in a row"));
  EXPECT_TRUE(has(out, "out</span>, tried again in 17s"));
  EXPECT_TRUE(has(out, "name=\"affinity\" value=\"true\" checked"));
  EXPECT_FALSE(has(out, "name=\"backend_tls_insecure\" value=\"true\" checked"));

  std::string fresh = render_partial("_site_fields.html", json::object());
  EXPECT_TRUE(has(fresh, "name=\"name\" id=\"siteName\" class=\"form-control\" required"));
  EXPECT_TRUE(has(fresh, "placeholder=\"http://127.0.0.1:8080&#10;http://127.0.0.1:8081 3\"></textarea>")) << fresh;
  EXPECT_FALSE(has(fresh, "Now:"));
}

TEST(Exclusions, ConfirmationsCannotBeBrokenByQuotes) {
  json ctx = {{"sel_policy", "Shop's"}, {"reach", "every site using Shop's (2 sites)"}, {"sites", {"a.example", "b.example"}},
              {"back", "/policy/x/edit"},
              {"exclusions", {{{"id", 7}, {"policy_name", "Shop's"}, {"rule_label", "SQLi \"union\""}, {"external_id", 942100},
                               {"path_prefix", ""}, {"client_cidr", "203.0.113.9"}, {"note", ""}, {"created_at", "2026-09-25 12:51:07"}}}},
              {"candidates", {{{"value", "e942100"}, {"label", "SQLi"}, {"set", "sqli"}}}}};
  std::string out = render_partial("_exclusions.html", ctx);
  EXPECT_TRUE(has(out, "Stop excluding SQLi \\u0022union\\u0022 under policy Shop\\u0027s?")) << out;
  EXPECT_TRUE(has(out, "Exclude this rule on every site using Shop\\u0027s (2 sites)?"));
  EXPECT_TRUE(has(out, "apply on every site using Shop&#x27;s (2 sites): a.example, b.example."));
  EXPECT_TRUE(has(out, "every path"));
  EXPECT_TRUE(has(out, "no reason recorded"));
  EXPECT_TRUE(has(out, "<option value=\"e942100\">SQLi [sqli]</option>"));
  EXPECT_FALSE(has(out, "<th>Policy</th>"));  // a chosen policy needs no policy column

  std::string none = render_partial("_exclusions.html", {{"sel_policy", ""}, {"exclusions", json::array()}});
  EXPECT_TRUE(has(none, "No exclusions. Every rule runs everywhere its policy applies."));
  EXPECT_FALSE(has(none, "Exclude a rule from"));
}

TEST(IpLists, NoPolicyYetShowsOnlyThePointer) {
  std::string out = render_partial("_ip_lists.html", {{"show_picker", true}, {"scope", ""}, {"sel_policy", ""},
                                                      {"policies", json::array()}, {"entries", json::array()}});
  EXPECT_TRUE(has(out, "IP lists belong to a security policy, and there are no policies yet."));
  EXPECT_FALSE(has(out, "Published Lists"));
  EXPECT_FALSE(has(out, "/iplists/add"));

  json entry = {{"id", 3}, {"ip", "203.0.113.9"}, {"list_type", "block"}, {"reason", nullptr}, {"added_by", "ann"},
                {"created_at", "2026-09-25 12:51:07"}};
  std::string all = render_partial("_ip_lists.html", {{"show_picker", true}, {"scope", "all"}, {"sel_policy", ""},
                                                      {"reach", "every site"}, {"entries", {entry}}, {"feeds", json::array()},
                                                      {"feeds_check", false}});
  EXPECT_TRUE(has(all, "Take 203.0.113.9 off the every\\u002Dpolicy block list?\\n\\nIt is inspected like any other client from the next request, on every site.")) << all;
  EXPECT_TRUE(has(all, "value=\"&#x2F;iplists?scope=all\""));
  EXPECT_TRUE(has(all, "<td>—</td>"));
  EXPECT_TRUE(has(all, "Published Lists — for every policy"));
  EXPECT_TRUE(has(all, "Checking the update channels is turned off under"));
}

TEST(RulePicker, DeleteButtonsOnlyOnAPolicysPage) {
  json catalog = {{{"title", "SQL injection"}, {"code", "SQLI"}, {"set_id", "sqli"}, {"tier", "basic"}, {"total", 2},
                   {"added_count", 1}, {"set_added", true},
                   {"rules", {{{"external_id", 942100}, {"name", "Union select"}, {"description", "UNION based"}, {"zone", "ARGS"},
                               {"pattern", "(?i)union.+select"}, {"score", 5}, {"action", "score"}, {"added", true}, {"off", false}},
                              {{"external_id", 942200}, {"name", "Stacked"}, {"description", ""}, {"zone", "BODY"},
                               {"pattern", ";\\s*drop"}, {"score", 0}, {"action", "block"}, {"added", false}, {"off", true}}}}}};
  json ctx = {{"catalog", catalog}, {"total_available", 2}, {"check_error", ""}, {"checked", ""}};
  std::string fresh = render_partial("_rule_picker.html", ctx);
  EXPECT_FALSE(has(fresh, "remove:942100"));
  EXPECT_FALSE(has(fresh, "Unticking a rule this policy holds"));
  EXPECT_TRUE(has(fresh, "data-filter=\"union select union based args\""));
  EXPECT_TRUE(has(fresh, "<span class=\"label label-danger\">BLOCK</span>"));

  ctx["policy"] = {{"name", "p1"}};
  std::string held = render_partial("_rule_picker.html", ctx);
  EXPECT_TRUE(has(held, "value=\"remove:942100\""));
  EXPECT_TRUE(has(held, "value=\"remove:942200\""));
  EXPECT_TRUE(has(held, "value=\"942100\" checked data-held=\"1\""));
  EXPECT_TRUE(has(held, "value=\"942200\" data-off=\"1\""));
  EXPECT_TRUE(has(held, "data-set-id=\"sqli\""));
  EXPECT_TRUE(has(held, "data-installed=\"1\""));

  ctx["check_error"] = "timeout";
  EXPECT_TRUE(has(render_partial("_rule_picker.html", ctx), "Nothing has been downloaded yet"));
}

}  // namespace
