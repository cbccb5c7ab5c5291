// A proxy in front of scripted upstreams, over a fresh database with a running traffic writer.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "forwarded/forwarded.hpp"
#include "modules/generation.hpp"
#include "modules/traffic.hpp"
#include "proxy/fixture.hpp"
#include "proxy/forward.hpp"
#include "proxy/state.hpp"
#include "upstream/harness.hpp"
#include "upstream/upstream.hpp"

namespace fwdtest {

// One stored traffic row, the columns the tests look at.
struct Row {
  int64_t status = 0;
  std::string method, host, path, client;
  std::optional<std::string> upstream, detection, reason;
  std::optional<int64_t> score;
  int64_t blocked = 0;
};

class Forwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy::reset_site_table();
    modules::generation::reset_seen();
    upstream::reset();
    forwarded::replace_trusted({});
    auto w = modules::traffic::TrafficWriter::start(rt.io().get_executor(), d.pool, logging::Logger());
    state.db = d.pool;
    state.key = "signing key of this test";
    state.client = proxy::make_upstream_client(true);
    state.insecure_client = proxy::make_upstream_client(false);
    state.traffic = w.sender;
    state.dropped = w.dropped;
  }
  void TearDown() override {
    proxy::reset_site_table();
    upstream::reset();
    forwarded::replace_trusted({});
  }

  // A site "shop" (id 1, shop.example) with the upstreams (id, url, weight) given.
  void site(const std::vector<std::tuple<int, std::string, int>>& ups, bool affinity = false) {
    std::string sql = fmt::format("INSERT INTO sites (id, name, server_name, affinity) VALUES (1, 'shop', 'shop.example', {});",
                                  affinity ? 1 : 0);
    for (const auto& [id, url, weight] : ups)
      sql += fmt::format("INSERT INTO upstreams (id, site_id, url, weight) VALUES ({}, 1, '{}', {});", id, url, weight);
    d.exec(sql);
  }

  std::vector<Row> rows() {
    auto lease = d.pool->acquire();
    auto st = lease->prepare(
        "SELECT status_code, method, host, path, client_ip, upstream, detection, block_reason, waf_score, blocked "
        "FROM traffic_events ORDER BY id");
    std::vector<Row> out;
    while (st.step())
      out.push_back({st.i64(0), st.text(1), st.text(2), st.text(3), st.text(4), st.opt_text(5), st.opt_text(6),
                     st.opt_text(7), st.opt_i64(8), st.i64(9)});
    return out;
  }

  // Waits until `n` rows are stored and gives them.
  std::vector<Row> rows_when(size_t n) {
    std::vector<Row> r;
    eventually([&] { return (r = rows()).size() >= n; });
    return r;
  }

  Runtime rt;
  proxytest::Db d;
  proxy::ProxyState state;
};

}  // namespace fwdtest
