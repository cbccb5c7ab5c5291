#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "db/migrate.hpp"
#include "fixture.hpp"
#include "settings/settings.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;

namespace {

TEST(Startup, WithoutConfigTomlTheStartStopsWith101AndTheReadMessage) {
  testsupport::TempDir dir;
  testsupport::Process p({MORVANE_BINARY}, dir.path());
  EXPECT_EQ(p.wait(20s), 101);
  EXPECT_NE(p.output().find("Cannot read config file 'config.toml': No such file or directory\n"),
            std::string::npos)
      << p.output();
  // Nothing after the configuration ran: no database, no log directory.
  EXPECT_FALSE(std::filesystem::exists(dir / "morvane.db"));
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().rfind(".process-", 0), 0u) << e.path();  // only the captured output
}

TEST(Startup, AnUnparsableConfigStopsWith101AndWarningsUseTheLogLayout) {
  testsupport::TempDir dir;
  dir.write("config.toml", "[proxy]\ngui_port = 70000\n");
  {
    testsupport::Process p({MORVANE_BINARY}, dir.path());
    EXPECT_EQ(p.wait(20s), 101);
    EXPECT_NE(p.output().find("Cannot parse config file 'config.toml': 70000 is out of range"), std::string::npos)
        << p.output();
  }
  // A level filter that is not valid runs at info: warnings still show, as "time level target: message".
  // The process goes on to serve: give it ports of its own and a database whose update checks are off.
  {
    auto pool = testsupport::run_sync(db::init("sqlite://" + (dir / "morvane.db").string()));
    EXPECT_TRUE(testsupport::run_sync(settings::set(pool, "rule_update_check", "0")).ok());
    pool->close();
  }
  dir.write("config.toml", "secret = \"old\"\n[proxy]\ngui_port = " + std::to_string(apptest::listen_port()) +
                               "\ngui_tls_port = " + std::to_string(apptest::listen_port()) +
                               "\n[logging]\ndir = \"log\"\n");
  testsupport::Process p({MORVANE_BINARY}, dir.path(), {"MORVANE_LOG=loud"});
  p.wait_for_output("Management GUI listening", 20s);
  p.signal(SIGTERM);
  p.wait(20s);
  EXPECT_NE(p.output().find(" warning morvane::config: config.toml still sets 'secret'. It is ignored as of 0.4.2"),
            std::string::npos)
      << p.output();
}

}  // namespace
