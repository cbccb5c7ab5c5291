// Renders a page on the default layout with a 1,000-row table, on one thread.
// Build with -DMORVANE_BENCH=ON and run build/bench_template_render; the target is under 1 ms a render.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "assets/assets.hpp"

namespace {

// The page uses a macro, loop.first and loop.index, the utc and urlencode filters and inline
// conditionals on every row, so one render exercises each of them a thousand times.
const char* kPage = R"({% extends "layout_default.html" %}
{% macro verdict(v) %}<span class="label label-{{ 'danger' if v == 'blocked' else 'success' }}">{{ v }}</span>{% endmacro %}
{% block content %}
<div class="panel panel-default"><div class="panel-body">
<table class="table table-striped">
  <thead><tr><th>#</th><th>Time</th><th>Client</th><th>Host</th><th>Path</th><th>Verdict</th><th>Score</th></tr></thead>
  <tbody>
  {%- for e in events %}
    <tr{% if loop.first %} class="first"{% endif %}>
      <td>{{ loop.index }}</td>
      <td>{{ e.timestamp|utc }}</td>
      <td>{{ e.client_ip }}</td>
      <td>{{ e.host }}</td>
      <td><a href="/traffic?path={{ e.path|urlencode }}">{{ e.path }}</a></td>
      <td>{{ verdict(e.verdict) }}</td>
      <td>{{ e.score if e.score > 0 else '—' }}</td>
    </tr>
  {%- endfor %}
  </tbody>
</table>
</div></div>
{% endblock %})";

struct Fixture {
  std::shared_ptr<const tmpl::Engine> engine;
  nlohmann::json ctx;

  Fixture() {
    // Copies the built-in templates and adds this page under the name that the benchmark renders.
    std::vector<assets::File> files(assets::Templates::files().begin(), assets::Templates::files().end());
    files.push_back({"bench_page.html", "text/html", kPage});
    auto e = assets::template_engine_from(files);
    // Without an engine no benchmark can run, so the process ends here.
    if (!e) {
      std::fprintf(stderr, "engine: %s\n", e.error().c_str());
      std::abort();
    }
    engine = *e;
    nlohmann::json events = nlohmann::json::array();
    for (int i = 0; i < 1000; ++i) {
      // The minute cycles through i % 60 and is padded to two digits, so i = 5 and i = 65 both
      // give "12:05:07". The path carries markup characters and `i`, so every row differs.
      events.push_back({{"timestamp", "2026-09-25 12:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + ":07"},
                        {"client_ip", "203.0.113." + std::to_string(i % 250)},
                        {"host", "shop.example.com"},
                        {"path", "/search?q=<script>alert(" + std::to_string(i) + ")</script>"},
                        {"verdict", i % 3 == 0 ? "blocked" : "passed"},
                        {"score", i % 7}});
    }
    // Besides `events`, the context holds the page-level fields that sit beside the table.
    ctx = {{"title", "Traffic Monitor"}, {"url", "/traffic"}, {"username", "admin"}, {"role", "admin"},
           {"is_admin", true}, {"updates_waiting", 1}, {"events", events}};
  }
};

void BM_LayoutPage1000Rows(benchmark::State& state) {
  // The static fixture is built on the first call, before the timed loop starts.
  static Fixture f;
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = f.engine->render("bench_page.html", f.ctx);
    if (!r) state.SkipWithError(r.error().c_str());
    bytes = r->size();
    benchmark::DoNotOptimize(r);
  }
  // page_bytes is the size of the last rendered page.
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LayoutPage1000Rows)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
