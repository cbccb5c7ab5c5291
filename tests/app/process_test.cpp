#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "support/support.hpp"

using namespace std::chrono_literals;

namespace {

TEST(Process, EqualManagementPortsAreRefusedBeforeTheDatabaseOpens) {
  testsupport::TempDir dir;
  dir.write("config.toml", "[proxy]\ngui_port = 9555\ngui_tls_port = 9555\n[logging]\ndir = \"log\"\n");
  testsupport::Process p({MORVANE_BINARY}, dir.path());
  EXPECT_EQ(p.wait(20s), 101);
  EXPECT_NE(p.output().find("config.toml: gui_port and gui_tls_port are both 9555"), std::string::npos) << p.output();
  EXPECT_FALSE(std::filesystem::exists(dir / "morvane.db"));
}

}  // namespace
