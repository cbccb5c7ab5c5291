// WAF evaluation with 300 enabled rules: a GET with a short query, a 10 KiB urlencoded POST and a
// 128 KiB body, with the per-zone prefilter and, for comparison, rule by rule.
// Build with -DMORVANE_BENCH=ON and run build/bench_waf by hand.
#include <benchmark/benchmark.h>

#include <random>

#include "logging/diag.hpp"
#include "modules/waf.hpp"

namespace {

using modules::waf::Matching;
using modules::waf::RuleRow;
using modules::waf::SiteSnapshot;

// Builds exactly 300 rows. The fixed groups make 195 rules, and the fill loop below adds the other
// 105.
std::vector<RuleRow> rules300() {
  std::vector<RuleRow> out;
  // Rules default to score 5 and action "score". Only the scanner-agent rules and the two header
  // rules after them use "block", and one rule uses "challenge".
  auto add = [&](std::string zone, std::string pattern, int64_t score = 5, std::string action = "score") {
    RuleRow r;
    // Ids are 1-based positions in `out`. external_id adds 900000 to that id.
    r.id = static_cast<int64_t>(out.size()) + 1;
    r.external_id = 900000 + r.id;
    r.name = "rule " + std::to_string(r.id);
    r.zone = std::move(zone);
    r.pattern = std::move(pattern);
    r.score = score;
    r.action = std::move(action);
    out.push_back(std::move(r));
  };
  const char* sql_fns[] = {"sleep", "benchmark", "load_file", "char", "concat", "group_concat", "substring",
                           "ascii", "hex", "unhex", "version", "database", "user", "extractvalue", "updatexml",
                           "pg_sleep", "waitfor", "dbms_pipe", "utl_http", "xp_cmdshell"};
  for (const char* f : sql_fns) add("ANY", std::string("(?i)\\b") + f + "\\s*\\(", 5);
  const char* sql_kw[] = {"union\\s+(all\\s+)?select", "select\\s+.+\\s+from", "insert\\s+into", "delete\\s+from",
                          "drop\\s+(table|database)", "update\\s+\\w+\\s+set", "or\\s+1\\s*=\\s*1",
                          "and\\s+1\\s*=\\s*2", "order\\s+by\\s+\\d+", "having\\s+\\d", "information_schema",
                          "into\\s+outfile", "\\bexec\\s+master", "';\\s*--", "/\\*!\\d+"};
  for (const char* k : sql_kw) add("ANY", std::string("(?i)") + k, 5);
  const char* events[] = {"onload", "onerror", "onclick", "onmouseover", "onfocus", "onblur", "onsubmit",
                          "onchange", "onkeydown", "onkeyup", "onanimationstart", "ontoggle", "onpointerdown",
                          "onwheel", "onscroll", "oninput", "onbegin", "onmouseenter", "ondrag", "oncopy"};
  for (const char* e : events) add("ANY", std::string("(?i)\\b") + e + "\\s*=", 5);
  const char* tags[] = {"script", "iframe", "object", "embed", "svg", "math", "base", "form", "meta", "link",
                        "img", "video", "audio", "frameset", "applet", "style", "marquee", "details"};
  for (const char* t : tags) add("ANY", std::string("(?i)<\\s*") + t + "\\b", 4);
  const char* js[] = {"javascript:", "vbscript:", "data:text/html", "document\\.cookie", "document\\.write",
                      "window\\.location", "eval\\s*\\(", "settimeout\\s*\\(", "fromcharcode", "alert\\s*\\(",
                      "prompt\\s*\\(", "confirm\\s*\\(", "innerhtml", "srcdoc\\s*=", "expression\\s*\\("};
  for (const char* j : js) add("ANY", std::string("(?i)") + j, 5);
  const char* files[] = {"/etc/passwd", "/etc/shadow", "/etc/hosts", "/proc/self/environ", "boot\\.ini",
                         "win\\.ini", "\\.htaccess", "\\.htpasswd", "web\\.config", "\\.git/", "\\.svn/",
                         "\\.env\\b", "wp-config\\.php", "id_rsa", "/var/log/"};
  for (const char* f : files) add("ANY", f, 5);
  add("URL", "\\.\\./", 5);
  add("URL", "\\.\\.\\\\", 5);
  add("URL", "(?i)\\.(bak|old|swp|sql|tar|gz)$", 3);
  add("URL", "(?i)/(phpmyadmin|wp-admin|cgi-bin)/", 3);
  const char* cmds[] = {"cat", "ls", "wget", "curl", "nc", "bash", "sh", "python", "perl", "ruby", "chmod",
                        "chown", "rm", "uname", "whoami", "id", "ping", "nslookup", "powershell", "cmd"};
  // The same 20 command patterns are added twice, once for ARGS and once for BODY, so each zone
  // has its own copy.
  for (const char* c : cmds) add("ARGS", std::string("(?i)(;|\\||`|\\$\\()\\s*") + c + "\\b", 6);
  for (const char* c : cmds) add("BODY", std::string("(?i)(;|\\||`|\\$\\()\\s*") + c + "\\b", 6);
  const char* agents[] = {"sqlmap", "nikto", "nmap", "masscan", "dirbuster", "gobuster", "wpscan", "acunetix",
                          "nessus", "openvas", "zgrab", "havij", "w3af", "arachni", "commix"};
  for (const char* a : agents) add("HEADERS", std::string("(?i)\\b") + a + "\\b", 8, "block");
  add("HEADERS", "\\$\\{jndi:", 10, "block");
  add("HEADERS", "\\(\\)\\s*\\{\\s*:;\\s*\\}", 10, "block");
  const char* php[] = {"base64_decode", "system", "passthru", "shell_exec", "proc_open", "popen", "assert",
                       "preg_replace", "create_function", "include", "require", "file_get_contents",
                       "fopen", "phpinfo", "call_user_func"};
  for (const char* p : php) add("ANY", std::string("(?i)\\b") + p + "\\s*\\(", 5);
  const char* proto[] = {"php://", "file://", "expect://", "zip://", "phar://", "gopher://", "dict://",
                         "ldap://", "jar:", "glob://"};
  for (const char* p : proto) add("ANY", std::string("(?i)") + p, 5);
  add("ANY", "(?i)<!ENTITY", 8);
  add("ANY", "(?i)<!DOCTYPE[^>]+SYSTEM", 8);
  add("ANY", "\\{\\{.*\\}\\}", 3, "challenge");
  add("ANY", "\\$\\{[^}]+\\}", 3);
  add("ANY", "%00", 3);
  add("ANY", "\\x00", 3);
  // Fill to 300 with more keyword rules over the single zones.
  const char* more[] = {"admin", "passwd", "token", "secret", "private", "root", "config", "backup", "debug",
                        "shell", "upload", "exploit", "payload", "inject", "bypass"};
  const char* zones[] = {"URL", "ARGS", "BODY", "HEADERS"};
  // The fill loop runs for i = 0..104. The zone cycles with i % 4, the word with i % 15 and the
  // digit with i % 10; i = 0 gives the URL rule "(?i)admin[_-]?0\b" with score 2. Because the
  // cycle repeats every 60 steps, i and i + 60 produce identical zone and pattern pairs under
  // different ids.
  for (int i = 0; out.size() < 300; ++i)
    add(zones[i % 4], std::string("(?i)") + more[i % 15] + "[_-]?" + std::to_string(i % 10) + "\\b", 2);
  return out;
}

SiteSnapshot& snapshot() {
  // The snapshot is built and compiled once on first use. It is compiled by a separate static
  // WafModule, not the one that `run` evaluates with.
  static SiteSnapshot snap = [] {
    SiteSnapshot s;
    s.policy = modules::waf::SnapshotPolicy{1, "On", 1000000, 0};  // never stops early: every rule runs
    s.rules = rules300();
    static modules::waf::WafModule waf(nullptr);
    waf.compile(s);
    return s;
  }();
  return snap;
}

// With the fixed seed 7, every run gets the same body. It is "fieldN=" pairs joined by '&', each
// with 3..10 words (3 + rng() % 8) joined by '+', and some words carry percent escapes.
std::string form_body(size_t size) {
  std::mt19937 rng(7);
  const char* words[] = {"hello", "world", "order", "item", "quantity", "price", "name", "address", "street",
                         "city", "note", "delivery", "tomorrow", "please", "thanks", "caf%C3%A9", "50%25"};
  std::string out;
  int field = 0;
  while (out.size() < size) {
    if (!out.empty()) out += '&';
    out += "field" + std::to_string(field++) + "=";
    int n = 3 + static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) {
      if (i) out += '+';
      out += words[rng() % (sizeof(words) / sizeof(words[0]))];
    }
  }
  // The resize cuts the body to exactly `size`, so the last value may end mid-word or mid-escape,
  // for example "50%2".
  out.resize(size);
  return out;
}

// Browser-like headers and a fixed client address that every case shares; each benchmark adds its
// path, query or body on top.
modules::RequestContext base_request() {
  modules::RequestContext ctx;
  ctx.site = "bench";
  ctx.site_id = 1;
  ctx.headers = {{"Host", "shop.example"},
                 {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)"},
                 {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
                 {"Accept-Language", "en-GB,en;q=0.5"},
                 {"Cookie", "session=abc123; theme=dark"}};
  ctx.client = boost::asio::ip::make_address("198.51.100.7");
  return ctx;
}

// A single static WafModule serves all three benchmarks. Logging is switched off so that it does
// not add to the timed evaluation.
void run(benchmark::State& state, const modules::RequestContext& ctx, Matching m) {
  static modules::waf::WafModule waf(nullptr);
  diag::set_level(diag::Level::off);
  auto& snap = snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(waf.evaluate(snap, ctx, m));
  // Only body and path bytes count toward throughput. A GET counts just the 14 bytes of
  // "/products/list", and its query is left out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(ctx.body.size() + ctx.path.size()));
}

void BM_Get(benchmark::State& state) {
  auto ctx = base_request();
  ctx.path = "/products/list";
  ctx.query = "page=2&sort=price";
  run(state, ctx, static_cast<Matching>(state.range(0)));
}

void BM_Post10KiB(benchmark::State& state) {
  auto ctx = base_request();
  ctx.path = "/checkout";
  // Both body cases send a urlencoded Content-Type, as a browser form post would.
  ctx.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  ctx.body = form_body(10 * 1024);
  run(state, ctx, static_cast<Matching>(state.range(0)));
}

void BM_Body128KiB(benchmark::State& state) {
  auto ctx = base_request();
  ctx.path = "/upload";
  ctx.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  ctx.body = form_body(128 * 1024);
  run(state, ctx, static_cast<Matching>(state.range(0)));
}

// Argument 0: prefilter; 1: rule by rule.
BENCHMARK(BM_Get)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Post10KiB)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Body128KiB)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
