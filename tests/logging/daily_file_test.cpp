#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <date/date.h>

#include <filesystem>
#include <set>

#include "logging/diag.hpp"
#include "logging/logger.hpp"
#include "support/support.hpp"
#include "util/clock.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

util::SysTime at(int y, unsigned m, unsigned d, std::chrono::seconds time_of_day = 0s) {
  return date::sys_days{date::year{y} / m / d} + time_of_day;
}

class DailyFileTest : public ::testing::Test {
 protected:
  void SetUp() override { util::Clock::set(clock); }
  void TearDown() override { util::Clock::set(nullptr); }

  std::string link_target() const {
    std::error_code ec;
    return fs::read_symlink(dir / "audit.log", ec).string();
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.insert(e.path().filename().string());
    return out;
  }

  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>(at(2024, 6, 15, 10h));
  testsupport::TempDir dir;
};

TEST_F(DailyFileTest, WritesADayFileAndRepointsTheLinkAtTheFirstLineOfEachDay) {
  // A link left by an earlier run, to the same day's file: it is re-created all the same.
  fs::create_symlink("somewhere-else.log", dir / "audit.log");
  {
    logging::DailyFile f(dir.path(), "audit", 14);
    EXPECT_EQ(f.path("2024-06-15"), dir / "audit-2024-06-15.log");
    f.write("one");
    EXPECT_EQ(link_target(), "audit-2024-06-15.log");
    // Later lines of the same day do not touch the link.
    fs::remove(dir / "audit.log");
    f.write("two");
    EXPECT_FALSE(fs::is_symlink(dir / "audit.log"));
    // Midnight by itself does nothing; the first line after it switches files.
    clock->set(at(2024, 6, 16, 5s));
    EXPECT_FALSE(fs::exists(dir / "audit-2024-06-16.log"));
    f.write("three");
    EXPECT_EQ(link_target(), "audit-2024-06-16.log");
  }
  EXPECT_EQ(testsupport::read_file(dir / "audit-2024-06-15.log"), "one\ntwo\n");
  EXPECT_EQ(testsupport::read_file(dir / "audit-2024-06-16.log"), "three\n");
  EXPECT_EQ(testsupport::read_file(dir / "audit.log"), "three\n");

  // A new start appends to the day's file and re-creates the link.
  fs::remove(dir / "audit.log");
  logging::DailyFile again(dir.path(), "audit", 14);
  again.write("four");
  EXPECT_EQ(testsupport::read_file(dir / "audit-2024-06-16.log"), "three\nfour\n");
  EXPECT_EQ(link_target(), "audit-2024-06-16.log");
}

TEST_F(DailyFileTest, ARegularFileNamedLikeTheLinkIsReplacedButADirectoryIsLeftAlone) {
  dir.write("audit.log", "stale");
  {
    logging::DailyFile f(dir.path(), "audit", 14);
    f.write("x");
    EXPECT_EQ(link_target(), "audit-2024-06-15.log");
  }
  fs::remove(dir / "audit.log");
  fs::create_directory(dir / "audit.log");
  diag::Capture cap;
  logging::DailyFile f(dir.path(), "audit", 14);
  f.write("y");
  EXPECT_TRUE(fs::is_directory(dir / "audit.log"));
  EXPECT_EQ(testsupport::read_file(dir / "audit-2024-06-15.log"), "x\ny\n");
  EXPECT_TRUE(cap.events().empty());
}

TEST_F(DailyFileTest, AFailedOpenWarnsOnceUntilAnOpenSucceeds) {
  const fs::path missing = dir / "not-yet";
  diag::Capture cap;
  logging::DailyFile f(missing, "audit", 14);
  f.write("lost 1");
  f.write("lost 2");
  auto warnings = cap.find("Cannot open the log file: No such file or directory");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, diag::Level::warn);
  EXPECT_EQ(warnings[0].field("file"), (missing / "audit-2024-06-15.log").string());

  fs::create_directory(missing);
  f.write("kept");  // every line tries the open again
  EXPECT_EQ(testsupport::read_file(missing / "audit-2024-06-15.log"), "kept\n");

  // After a successful open the next failure is reported again.
  fs::remove_all(missing);
  clock->set(at(2024, 6, 16, 1h));
  f.write("lost 3");
  EXPECT_EQ(cap.count("Cannot open the log file: No such file or directory"), 2u);
}

TEST_F(DailyFileTest, PruneDeletesDatedFilesOlderThanKeepDays) {
  const std::vector<std::string> files = {
      "audit-2024-05-01.log", "audit-2024-06-01.log", "audit-2024-06-02.log", "audit-2024-06-15.log",
      "audit-2024-06-14.log",
      // never pruned:
      "audit.log", "audit-2024-05-01.log.gz", "other-2024-05-01.log", "audit-.log", "audit-latest.log",
      "audit-2024-02-30.log", "audit-2024-05-01.txt"};
  for (const auto& f : files) dir.write(f, "x");

  // 10:00 on 15 June, 14 days: the cut-off is 10:00 on 1 June, so 1 June goes and 2 June stays.
  logging::DailyFile(dir.path(), "audit", 14).prune();
  EXPECT_EQ(names(), (std::set<std::string>{"audit-2024-06-02.log", "audit-2024-06-15.log",
                                            "audit-2024-06-14.log", "audit.log", "audit-2024-05-01.log.gz",
                                            "other-2024-05-01.log", "audit-.log", "audit-latest.log",
                                            "audit-2024-02-30.log", "audit-2024-05-01.txt"}));

  // keep_days 0 keeps everything, however old.
  dir.write("audit-1999-01-01.log", "x");
  logging::DailyFile(dir.path(), "audit", 0).prune();
  EXPECT_TRUE(fs::exists(dir / "audit-1999-01-01.log"));

  // keep_days 1 at 00:30: only today's file is left.
  clock->set(at(2024, 6, 15, 30min));
  logging::DailyFile(dir.path(), "audit", 1).prune();
  std::set<std::string> dated;
  for (const auto& n : names())
    if (n.size() == 20 && n.rfind("audit-20", 0) == 0 && n.find("02-30") == std::string::npos &&
        n.substr(16) == ".log")
      dated.insert(n);
  EXPECT_EQ(dated, (std::set<std::string>{"audit-2024-06-15.log"}));

  // A huge keep_days keeps everything and does not stop anything.
  logging::DailyFile(dir.path(), "audit", 4294967295u).prune();
  EXPECT_TRUE(fs::exists(dir / "audit-2024-06-15.log"));

  // A directory that cannot be listed is passed over.
  logging::DailyFile(dir / "missing", "audit", 1).prune();
}

}  // namespace
