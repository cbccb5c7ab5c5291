/*
 * Checks tmpl::Engine end to end. Each test adds named template sources with add_templates,
 * renders one of them with a JSON context, and compares the output text or the error message. The
 * cases cover escaping chosen by file name, undefined values, expressions, loops, set scoping,
 * white-space control, macros, inheritance, includes, built-in and custom filters, and the exact
 * wording and line numbers of build and render errors. One test renders from eight threads at once
 * on a single engine and expects every result to match.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "template/engine.hpp"

using nlohmann::json;

namespace {

using Sources = std::vector<std::pair<std::string, std::string>>;

// Builds a fresh engine on each call. A build error comes back prefixed with "build: ", so a
// failure message shows whether building or rendering failed.
util::Result<std::string> render(const Sources& sources, const json& ctx, const std::string& name = "page.html") {
  tmpl::Engine e;
  if (auto st = e.add_templates(sources); !st) return util::err("build: " + st.error());
  return e.render(name, ctx);
}

struct Case {
  const char* what;
  Sources sources;  // the first one is rendered
  json ctx;
  std::string want;
};

// ASSERT_TRUE returns from this helper on the first failed render, so later cases in the same list
// are skipped.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = render(c.sources, c.ctx, c.sources.front().first);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.what;
  }
}

// A single template named page.html, a name whose output is escaped.
Sources one(std::string src) { return {{"page.html", std::move(src)}}; }

TEST(Engine, EscapesPrintedValuesUnlessSafe) {
  json ctx = {{"x", "<a href=\"/p?a=1&b='2'\">"}};
  // Escaping depends on the template's name. Output of .html, .htm and .xml templates escapes & <
  // > " ' and /, while other names print raw. A safe value stays raw even when joined with ~, but
  // the plain side of the join is escaped. none prints as nothing.
  run_cases({
      {"autoescape", one("{{ x }}"), ctx, "&lt;a href=&quot;&#x2F;p?a=1&amp;b=&#x27;2&#x27;&quot;&gt;"},
      {"safe filter", one("{{ x|safe }}"), ctx, "<a href=\"/p?a=1&b='2'\">"},
      {"numbers and booleans", one("{{ 3 }} {{ 2.5 }} {{ true }} {{ none }}|"), ctx, "3 2.5 true |"},
      {"safe joined with plain escapes the plain side", one("{{ '<b>'|safe ~ x }}"), ctx,
       "<b>&lt;a href=&quot;&#x2F;p?a=1&amp;b=&#x27;2&#x27;&quot;&gt;"},
      {"plain concatenation is escaped when printed", one("{{ '<i>' ~ 1 }}"), ctx, "&lt;i&gt;1"},
      {"literal text is not escaped", one("<p class=\"a\">&amp;</p>"), ctx, "<p class=\"a\">&amp;</p>"},
      {".htm and .xml escape too", {{"a.xml", "{{ '<' }}{% include 'b.htm' %}"}, {"b.htm", "{{ '&' }}"}}, ctx, "&lt;&amp;"},
      {"other names print as they are", {{"mail.txt", "{{ x }}"}}, ctx, "<a href=\"/p?a=1&b='2'\">"},
  });
}

TEST(Engine, UndefinedIsFalseAndEmpty) {
  json ctx = {{"a", {{"b", 1}}}, {"n", nullptr}, {"empty", ""}};
  // Undefined and none differ. none is defined, and an undefined value equals another undefined
  // value but not none. Access past a missing or non-container value gives undefined rather than
  // an error, as a.b.c shows when b is 1.
  run_cases({
      {"prints empty", one("[{{ nope }}][{{ nope.x.y }}][{{ a.zz }}][{{ nope[0] }}][{{ a.b.c }}]"), ctx, "[][][][][]"},
      {"false in if", one("{% if nope %}yes{% else %}no{% endif %}"), ctx, "no"},
      {"not undefined", one("{% if not nope.x %}ok{% endif %}"), ctx, "ok"},
      {"is defined", one("{{ a is defined }} {{ nope is defined }} {{ n is defined }} {{ a.zz is not defined }}"), ctx,
       "true false true true"},
      {"is none", one("{{ n is none }} {{ nope is none }} {{ a is none }} {{ empty is not none }}"), ctx,
       "true false false true"},
      {"loop over undefined or none", one("{% for x in nope %}x{% endfor %}{% for x in n %}x{% endfor %}."), ctx, "."},
      {"equal to none only when defined", one("{{ nope == n }} {{ nope == nope2 }}"), ctx, "false true"},
  });
}

TEST(Engine, ConditionsAndExpressions) {
  json ctx = {{"n", 7},          {"f", 2.5},  {"s", "Hello"},      {"list", {1, 2, 3}},
              {"m", {{"k", "v"}, {"key name", 4}}}, {"key", "k"}, {"role", "admin"}};
  // -7 % 3 gives -1, and / does not truncate: 7 / 2 = 3.5 and 10 / 4 = 2.5, while 2.5 * 2 prints
  // 5.0. and and or return one of their operands, not a boolean. Values of different kinds compare
  // false for both equality and order, yet 7 == 7.0 is true.
  run_cases({
      {"elif chain", one("{% if n < 5 %}a{% elif n < 10 %}b{% else %}c{% endif %}"), ctx, "b"},
      {"else", one("{% if n > 100 %}a{% elif n > 50 %}b{% else %}c{% endif %}"), ctx, "c"},
      {"arithmetic and precedence", one("{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ n % 3 }} {{ n - 10 }} {{ -n }} {{ -7 % 3 }} {{ n % -1 }}"), ctx,
       "7 9 1 -3 -7 -1 0"},
      {"division is exact", one("{{ n / 2 }} {{ f * 2 }} {{ 10 / 4 }}"), ctx, "3.5 5.0 2.5"},
      {"string and list addition", one("{{ s + '!' }} {{ (list + [4])|length }}"), ctx, "Hello! 4"},
      {"concatenation of mixed values", one("{{ s ~ ' ' ~ n ~ ' ' ~ nope ~ '.' }}"), ctx, "Hello 7 ."},
      {"comparisons", one("{{ n == 7 }} {{ n != 7 }} {{ n >= 7 }} {{ n > 7 }} {{ f <= 2.5 }} {{ 'a' < 'b' }} {{ n == 7.0 }}"),
       ctx, "true false true false true true true"},
      {"values of different kinds are unequal and unordered", one("{{ n == '7' }} {{ n < 'z' }} {{ nope < 1 }}"), ctx,
       "false false false"},
      {"and or not", one("{{ n > 1 and s }} {{ nope or 'dflt' }} {{ not n }} {{ 0 or '' or 'last' }}"), ctx,
       "Hello dflt false last"},
      {"in and not in", one("{{ 2 in list }} {{ 9 in list }} {{ 'ell' in s }} {{ 'k' in m }} {{ 'x' not in m }} {{ role in ['admin', 'viewer'] }}"),
       ctx, "true false true true true true"},
      {"inline if", one("{{ 'on' if n > 3 else 'off' }} {{ 'on' if n > 30 else 'off' }} [{{ 'x' if false }}]"), ctx,
       "on off []"},
      {"attribute and index access", one("{{ m.k }} {{ m[key] }} {{ m['key name'] }} {{ list[0] }} {{ list[-1] }} {{ list.1 }}"),
       ctx, "v v 4 1 3 2"},
  });
}

TEST(Engine, LoopsWithLoopVariables) {
  json ctx = {{"rows", {"a", "b", "c"}}, {"m", {{"x", 1}, {"y", 2}}}, {"pairs", {{"p", 1}, {"q", 2}}}};
  // loop carries index (from 1), index0, first, last and length. Each for gets its own loop, so an
  // inner loop does not disturb the outer count. Over a map, two names bind key and value, and one
  // name binds the key.
  run_cases({
      {"list with index, first, last",
       one("{% for r in rows %}{{ loop.index }}{{ r }}{% if loop.first %}F{% endif %}{% if loop.last %}L{% endif %},{% endfor %}"),
       ctx, "1aF,2b,3cL,"},
      {"map with key and value", one("{% for k, v in m %}{{ k }}={{ v }};{% endfor %}"), ctx, "x=1;y=2;"},
      {"map with one name gives keys", one("{% for k in m %}{{ k }}{% endfor %}"), ctx, "xy"},
      {"list of pairs unpacks", one("{% for k, v in pairs %}{{ k }}{{ v }}{% endfor %}"), ctx, "p1q2"},
      {"nested loops keep their own loop", one("{% for a in [1,2] %}{% for b in [1,2,3] %}{{ loop.index }}{% endfor %}/{{ loop.index }} {% endfor %}"),
       ctx, "123/1 123/2 "},
      {"loop.length and index0", one("{% for r in rows %}{{ loop.index0 }}/{{ loop.length }} {% endfor %}"), ctx,
       "0/3 1/3 2/3 "},
      {"empty list", one("[{% for r in [] %}x{% endfor %}]"), ctx, "[]"},
      {"loop outside a loop is undefined", one("[{{ loop.index }}]"), ctx, "[]"},
  });
}

TEST(Engine, SetScoping) {
  // A set at top level or inside if binds for the rest of the template. A set inside for is undone
  // when the loop ends, so c prints 0 afterwards. A set of a context list still prints correctly
  // after further sets.
  run_cases({
      {"set then use", one("{% set a = 2 * 21 %}{{ a }}"), {}, "42"},
      {"set shadows the context", one("{% set x = 'local' %}{{ x }}"), {{"x", "ctx"}}, "local"},
      {"set inside a loop stays in the loop", one("{% set c = 0 %}{% for i in [1,2] %}{% set c = i %}{{ c }}{% endfor %}|{{ c }}"),
       {}, "12|0"},
      {"set inside if is seen after it", one("{% if true %}{% set v = 'y' %}{% endif %}{{ v }}"), {}, "y"},
      {"set of a context list is a copy that stays valid", one("{% set a = xs %}{% set b = 1 %}{% set c = 2 %}{{ a|join(',') }}"),
       {{"xs", {1, 2}}}, "1,2"},
  });
}

TEST(Engine, WhitespaceControlAndComments) {
  // A dash removes all white space, newlines included, on its side of the tag. Without dashes the
  // spaces stay. One trailing newline of the template is dropped, and a brace that opens no tag is
  // plain text.
  run_cases({
      {"dash strips both sides", one("a  \n  {%- if true -%}  \n  b  \n  {%- endif -%}\n  c"), {}, "abc"},
      {"print dashes", one("x {{- 1 -}} y"), {}, "x1y"},
      {"no dash keeps white space", one("a {% if true %} b {% endif %} c"), {}, "a  b  c"},
      {"comments vanish", one("a{# {{ nope }} {% if %} #}b{#- x -#}  c"), {}, "abc"},
      {"one final line end is dropped", one("line\n"), {}, "line"},
      {"a lone brace is text", one("a { b } {x}"), {}, "a { b } {x}"},
  });
}

TEST(Engine, MacrosTakePositionalArguments) {
  std::string macro = "{% macro badge(text, kind) %}<span class=\"{{ kind or 'default' }}\">{{ text }}</span>{% endmacro %}";
  // Arguments print escaped inside the macro body, but the macro's own output is not escaped
  // again. Missing arguments are undefined, so kind or 'default' applies. The length case counts
  // the raw 24 characters of <span class="k">x</span>.
  run_cases({
      {"arguments are escaped, output is not", one(macro + "{{ badge('<b>', 'warn') }}"), {},
       "<span class=\"warn\">&lt;b&gt;</span>"},
      {"missing arguments are undefined", one(macro + "{{ badge(1) }}"), {}, "<span class=\"default\">1</span>"},
      {"context values as arguments", one(macro + "{% for r in rows %}{{ badge(r.n, r.k) }}{% endfor %}"),
       {{"rows", {{{"n", "a"}, {"k", "x"}}, {{"n", "b"}, {"k", "y"}}}}},
       "<span class=\"x\">a</span><span class=\"y\">b</span>"},
      {"macro calling a macro", one("{% macro inner(x) %}[{{ x }}]{% endmacro %}{% macro outer(y) %}{{ inner(y ~ '!') }}{% endmacro %}{{ outer('a') }}"),
       {}, "[a!]"},
      {"macro output can be filtered", one(macro + "{{ badge('x', 'k')|length }}"), {}, "24"},
  });
}

TEST(Engine, InheritanceOverOneAndTwoLevels) {
  Sources s = {
      {"page.html", "{% extends \"mid.html\" %}{% set title = 'Sites' %}ignored text{% block content %}<p>{{ title }} {{ user }}</p>{% endblock %}"},
      {"mid.html", "{% extends 'base.html' %}{% block content %}mid content{% endblock %}{% block side %}[mid side]{% endblock %}"},
      {"base.html", "<h1>{{ title }}</h1>{% block side %}[base side]{% endblock %}{% block content %}base content{% endblock %}{% block scripts %}<s>{% endblock %}"},
  };
  // The child's set runs even though it lies outside any block, and the child's other text outside
  // blocks is dropped. Each block comes from the deepest template that defines it: content from
  // page.html, side from mid.html, scripts from base.html. The title set in the child reaches the
  // base's heading.
  json ctx = {{"user", "ann"}};
  run_cases({
      {"deepest block wins, others fall back", s, ctx, "<h1>Sites</h1>[mid side]<p>Sites ann</p><s>"},
  });
  // Without page.html, mid.html is the deepest template and its own blocks fill base.html.
  Sources mid_only = {s[1], s[2]};
  run_cases({{"the middle template renders on its own", mid_only, {{"title", "T"}}, "<h1>T</h1>[mid side]mid content<s>"}});

  Sources nested = {
      {"page.html", "{% extends 'base.html' %}{% block inner %}child inner{% endblock %}"},
      {"base.html", "{% block outer %}<o>{% block inner %}base inner{% endblock %}</o>{% endblock %}"},
  };
  // The child replaces only inner; the outer block from base.html stays around it.
  run_cases({{"a block inside a block is replaced by name", nested, {}, "<o>child inner</o>"}});
}

TEST(Engine, IncludeSeesTheIncludersVariables) {
  Sources s = {
      {"page.html", "{% set local = 'L' %}{% for r in rows %}{% include '_row.html' %}{% endfor %}|{{ inner }}"},
      {"_row.html", "{% set inner = 'leaked' %}<{{ r }}{{ local }}{{ loop.index }}{{ top }}>"},
  };
  // The partial sees the includer's set variable, the current loop and the context. Its own set of
  // inner does not come back, so inner prints empty after the loop.
  run_cases({{"loop variable, set variable and context reach the partial; its own set stays inside", s,
              {{"rows", {"a", "b"}}, {"top", "T"}}, "<aL1T><bL2T>|"}});
  Sources in_macro = {
      {"page.html", "{% macro m(x) %}({% include '_p.html' %}){% endmacro %}{{ m('arg') }}"},
      {"_p.html", "{{ x }}"},
  };
  // The output of an include inside a macro becomes part of the macro's result, inside the
  // parentheses.
  run_cases({{"include inside a macro writes into the macro's output", in_macro, {}, "(arg)"}});
}

TEST(Engine, BuiltInFilters) {
  // length counts characters, not bytes: "Grüße <b>" gives 9, though ü and ß each take two bytes
  // in UTF-8. lower and upper change only ASCII letters, so ü and ß stay as they are.
  json ctx = {{"s", "Grüße <b>"}, {"list", {"a", "b", 3}}, {"m", {{"b", 2}, {"a", "x y"}}},
              {"n", nullptr}, {"zero", 0}, {"neg", -4}, {"negf", -2.5}, {"obj", {{"k", "</script>"}}}};
  run_cases({
      {"default", one("{{ nope|default('d') }} {{ n|default('d') }} {{ zero|default('d') }} {{ zero|default('d', true) }} [{{ nope|default }}]"),
       ctx, "d d 0 d []"},
      {"length", one("{{ s|length }} {{ list|length }} {{ m|length }} {{ nope|length }}"), ctx, "9 3 2 0"},
      {"join", one("{{ list|join(', ') }} {{ list|join }}"), ctx, "a, b, 3 ab3"},
      {"join result is escaped", one("{{ ['<', '>']|join('&') }}"), ctx, "&lt;&amp;&gt;"},
      {"lower and upper touch ASCII letters", one("{{ s|lower }} {{ s|upper }}"), ctx,
       "grüße &lt;b&gt; GRüßE &lt;B&gt;"},
      {"urlencode", one("{{ 'a b/c?d=é&'|urlencode }} {{ m|urlencode }}"), ctx, "a%20b%2Fc%3Fd%3D%C3%A9%26 a=x%20y&amp;b=2"},
      {"abs", one("{{ neg|abs }} {{ negf|abs }} {{ 3|abs }}"), ctx, "4 2.5 3"},
      {"tojson is safe inside a script", one("{{ obj|tojson }} {{ list|tojson }} {{ \"it's\"|tojson }}"), ctx,
       "{\"k\":\"\\u003c/script\\u003e\"} [\"a\",\"b\",3] \"it\\u0027s\""},
      {"escapejs", one("'{{ \"a'b\\\"c</script>\\n-x\"|escapejs }}'"), ctx,
       "'a\\u0027b\\u0022c\\u003C/script\\u003E\\u000A\\u002Dx'"},
      {"chained filters", one("{{ nope|default('ABC')|lower|length }}"), ctx, "3"},
  });
}

TEST(Engine, CustomFiltersAndFunctions) {
  tmpl::Engine e;
  // A Value is built from data, a defined flag and a third flag that decides escaping. shout and
  // hello return values with the flag false, which print escaped, while marked sets it and prints
  // raw. An undefined input arrives with defined false, which shout prints as "undef".
  e.add_filter("shout", [](const tmpl::Input& in, const std::vector<tmpl::Value>& args) -> util::Result<tmpl::Value> {
    std::string s = in.defined ? in.data.get<std::string>() : "undef";
    for (const auto& a : args) s += a.data.get<std::string>();
    return tmpl::Value{s + "!", true, false};
  });
  e.add_filter("marked", [](const tmpl::Input&, const std::vector<tmpl::Value>&) -> util::Result<tmpl::Value> {
    return tmpl::Value{"<i>", true, true};
  });
  e.add_function("hello", [](const std::vector<tmpl::Value>& args) -> util::Result<tmpl::Value> {
    return tmpl::Value{"<hi " + std::to_string(args.size()) + ">", true, false};
  });
  ASSERT_TRUE(e.add_templates({{"p.html", "{{ 'a'|shout('b', 'c') }} {{ nope|shout }} {{ 1|marked }} {{ hello(1, 2) }}"}}).ok());
  auto r = e.render("p.html", json::object());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "abc! undef! <i> &lt;hi 2&gt;");
}

TEST(Engine, BuildFailuresNameTemplateAndLine) {
  struct Bad {
    Sources sources;
    std::string error;
  };
  std::vector<Bad> cases = {
      {one("ok\n{% if x %}\nnever closed"), "page.html line 2: 'if' is never closed"},
      {one("a\nb\n{{ x + }}"), "page.html line 3: expected an expression, found end of tag"},
      {one("{% frobnicate %}"), "page.html line 1: unknown tag 'frobnicate'"},
      {one("\n\n{{ x|nosuchfilter }}"), "page.html line 3: unknown filter 'nosuchfilter'"},
      {one("{{ x is odd }}"), "page.html line 1: unknown test 'odd'"},
      {one("{# one\ntwo\n#}\n{{ x|nope }}"), "page.html line 4: unknown filter 'nope'"},
      {one("a\n\n{%- if x -%}\n\n{{ y|nope }}{% endif %}"), "page.html line 5: unknown filter 'nope'"},
      {one("{% if a and\n   b |nope %}{% endif %}"), "page.html line 2: unknown filter 'nope'"},
      {one("{% for x in y %}{% endif %}"), "page.html line 1: unexpected 'endif' inside 'for' from line 1"},
      {one("{% endfor %}"), "page.html line 1: unexpected 'endfor'"},
      {one("{{ 'open }}"), "page.html line 1: unterminated string"},
      {one("x\n{{ y"), "page.html line 2: unclosed '{{'"},
      {one("{% block a %}{% endblock b %}"), "page.html line 1: 'endblock b' closes block 'a'"},
      {one("{% block a %}{% endblock %}{% block a %}{% endblock %}"), "page.html line 1: block 'a' defined twice"},
      {{{"page.html", "\n{% extends 'missing.html' %}"}}, "page.html line 2: extends missing template \"missing.html\""},
      {{{"a.html", "{% extends 'b.html' %}"}, {"b.html", "{% extends 'a.html' %}"}},
       "a.html line 1: extends itself through \"a.html\""},
      {{{"page.html", "x"}, {"page.html", "y"}}, "template page.html is given twice"},
  };
  for (const auto& c : cases) {
    tmpl::Engine e;
    auto st = e.add_templates(c.sources);
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error(), c.error);
    EXPECT_FALSE(e.has(c.sources.front().first)) << "a failed build keeps nothing";
  }
}

TEST(Engine, RenderFailuresNameTemplateAndLine) {
  struct Bad {
    Sources sources;
    std::string name;
    std::string error;
  };
  // An error raised inside an include names the partial and its own line. Including page.html from
  // itself stops at a nesting limit rather than recursing forever. INT64_MAX * 2 and -INT64_MIN
  // both leave the 64-bit range and report number too large.
  std::vector<Bad> cases = {
      {one("a\n{{ 1 / zero }}"), "page.html", "page.html line 2: division by zero"},
      {one("{{ 5 % 0 }}"), "page.html", "page.html line 1: division by zero"},
      {{{"page.html", "{% include '_p.html' %}"}, {"_p.html", "\n\n{{ nosuch(1) }}"}}, "page.html",
       "_p.html line 3: unknown function or macro 'nosuch'"},
      {one("{% include 'gone.html' %}"), "page.html", "page.html line 1: include of missing template \"gone.html\""},
      {one("{% include 'page.html' %}"), "page.html", "page.html line 1: includes or macro calls nest too deeply"},
      {one("{{ 'a' - 1 }}"), "page.html", "page.html line 1: cannot subtract string and integer"},
      {one("{{ big * 2 }}"), "page.html", "page.html line 1: number too large"},
      {one("{{ -small }}"), "page.html", "page.html line 1: number too large"},
      {one("{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}"), "page.html", "page.html line 1: macro 'm' takes 1 arguments, 2 given"},
      {one("x"), "other.html", "template other.html does not exist"},
  };
  for (const auto& c : cases) {
    tmpl::Engine e;
    ASSERT_TRUE(e.add_templates(c.sources).ok());
    // One context serves all cases; it supplies zero and the 64-bit integer extremes.
    auto r = e.render(c.name, {{"zero", 0}, {"big", INT64_MAX}, {"small", INT64_MIN}});
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Engine, RendersFromManyThreadsAtOnce) {
  tmpl::Engine e;
  ASSERT_TRUE(e.add_templates({{"base.html", "<ul>{% block rows %}{% endblock %}</ul>"},
                               {"page.html", "{% extends 'base.html' %}{% macro li(x) %}<li>{{ x }}</li>{% endmacro %}"
                                             "{% block rows %}{% for r in rows %}{{ li(r ~ '&' ~ loop.index) }}{% endfor %}{% endblock %}"}})
                  .ok());
  json rows = json::array();
  std::string want = "<ul>";
  for (int i = 1; i <= 200; ++i) {
    rows.push_back("r" + std::to_string(i));
    // The '&' joined in is plain text, so it prints as &amp; inside the macro.
    want += "<li>r" + std::to_string(i) + "&amp;" + std::to_string(i) + "</li>";
  }
  want += "</ul>";
  json ctx = {{"rows", rows}};
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  // Eight threads render the same page 50 times each from one shared engine and context. Each
  // thread counts mismatches only in its own slot of bad, so the counters need no locking.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 50; ++k) {
        auto r = e.render("page.html", ctx);
        if (!r.ok() || *r != want) ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

TEST(Engine, EscapeHtmlEntitySet) {
  // The slash is escaped too, as &#x2F;, and non-ASCII text passes unchanged.
  EXPECT_EQ(tmpl::escape_html("&<>\"'/ plain é"), "&amp;&lt;&gt;&quot;&#x27;&#x2F; plain é");
}

}  // namespace
