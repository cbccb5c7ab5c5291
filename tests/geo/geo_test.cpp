/*
 * Tests how the geo module chooses, stores, reports and looks up a country database. Test
 * databases come from a Perl writer fed "prefix=field:code" entries, a type and a build time. init
 * chooses among a configured path, the stored file in a "geo" folder beside the SQLite file named
 * by DATABASE_URL, and the built-in database. install checks the bytes, writes country.mmdb with
 * its .source marker and keeps one .previous copy for revert. Module state and the clock are
 * process-wide, so tests call init first, and the first test must run before any init.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "geo/geo.hpp"
#include "logging/diag.hpp"
#include "support/support.hpp"
#include "util/clock.hpp"

namespace fs = std::filesystem;
using boost::asio::ip::make_address;

namespace {

// Builds a small database with the test writer and returns its bytes.
std::string make_db(const testsupport::TempDir& dir, const std::string& name, const std::string& type,
                    const std::vector<std::string>& entries, long epoch = 1700000000) {
  std::string cmd = "perl " MORVANE_SOURCE_DIR "/tests/geo/make_mmdb.pl '" + (dir / name).string() + "' '" + type +
                    "' " + std::to_string(epoch);
  for (const auto& e : entries) cmd += " '" + e + "'";
  auto r = testsupport::run_command(cmd);
  // A writer failure is reported with its output, but the file is read anyway.
  EXPECT_EQ(r.status, 0) << r.out;
  return testsupport::read_file(dir / name);
}

// The database type the built-in DB-IP Lite file states in its metadata.
constexpr const char* kBuiltInType = "country ipvAll";

// Mapping "no country" to "-" lets each expectation be a plain string.
std::string country(const char* a) { return geo::country_of(make_address(a)).value_or("-"); }

// Every test gets its own database folder, named through DATABASE_URL as the process does.
class Geo : public ::testing::Test {
 protected:
  // DATABASE_URL points into this test's own folder, which puts the geo folder at dir/geo, as
  // geo_dir assumes, so tests never share stored files.
  void SetUp() override {
    ::setenv("DATABASE_URL", ("sqlite://" + (dir / "morvane.db").string()).c_str(), 1);
  }
  // Loads what the folder holds with no configured path, as a start without `geoip_db` does.
  void start() { ASSERT_TRUE(geo::init("")); }
  void TearDown() override { ::unsetenv("DATABASE_URL"); }
  fs::path geo_dir() const { return dir / "geo"; }
  void store(const std::string& bytes, std::optional<std::string> source) {
    fs::create_directories(geo_dir());
    std::ofstream(geo_dir() / "country.mmdb", std::ios::binary) << bytes;
    if (source) std::ofstream(geo_dir() / "country.mmdb.source") << *source;
  }
  testsupport::TempDir dir;
  // Built databases live apart from the data folder, so a configured path is never the stored file
  // itself.
  testsupport::TempDir work;
};

}  // namespace

// Must stay the first test of the binary: it sees the state before any init.
TEST_F(Geo, BeforeInitNothingIsLoaded) {
  EXPECT_FALSE(geo::status());
  EXPECT_FALSE(geo::country_of(make_address("8.8.8.8")));
}

TEST_F(Geo, BuiltInDatabaseAnswersForPublicAddresses) {
  auto db = geo::embedded();
  ASSERT_TRUE(db);
  // The built-in database is IPv6 with over a million nodes, and with nothing stored, init loads
  // it as the bundled source.
  EXPECT_EQ(db->metadata().database_type, kBuiltInType);
  EXPECT_EQ(db->metadata().ip_version, 6);
  EXPECT_GT(db->metadata().node_count, 1000000u);
  ASSERT_TRUE(geo::init(""));
  EXPECT_EQ(country("8.8.8.8"), "US");
  EXPECT_EQ(geo::status()->source, geo::Source::bundled);
}

TEST_F(Geo, InitChoosesConfiguredThenStoredThenBuiltIn) {
  const std::string good = make_db(work, "good.mmdb", "Test-Country", {"81.2.69.0/24=iso:GB"});
  struct Case {
    const char* name;
    std::string configured;   // "" for none; "@good" and "@missing" stand for files
    std::optional<std::string> stored;  // stored database bytes
    std::optional<std::string> source;  // stored source file
    geo::Source want;
    const char* want_type;
    diag::Level level;
    const char* message;
  };
  const std::string garbage = "not a database at all";
  // A configured path beats the stored file, which beats the built-in database. A broken stored
  // file falls back quietly at info level, while a missing configured file skips the stored one
  // and warns. The marker is trimmed of Unicode spaces too: "channel" means channel, and any other
  // text or no marker means uploaded.
  std::vector<Case> cases = {
      {"nothing anywhere", "", std::nullopt, std::nullopt, geo::Source::bundled, kBuiltInType,
       diag::Level::info, "GeoIP: using the bundled DB-IP Lite country database"},
      {"stored without source file", "", good, std::nullopt, geo::Source::uploaded, "Test-Country", diag::Level::info,
       "GeoIP: loaded the stored database"},
      {"stored from the channel", "", good, "  channel\n", geo::Source::channel, "Test-Country", diag::Level::info,
       "GeoIP: loaded the stored database"},
      {"stored with another source text", "", good, "something", geo::Source::uploaded, "Test-Country",
       diag::Level::info, "GeoIP: loaded the stored database"},
      {"stored from the channel, Unicode spaces around", "", good, "\xC2\xA0" "channel\xE2\x80\xA8",
       geo::Source::channel, "Test-Country", diag::Level::info, "GeoIP: loaded the stored database"},
      {"stored but broken", "", garbage, "channel", geo::Source::bundled, kBuiltInType, diag::Level::info,
       "GeoIP: using the bundled DB-IP Lite country database"},
      {"configured", "  @good  ", std::nullopt, std::nullopt, geo::Source::configured, "Test-Country",
       diag::Level::info, "GeoIP: loaded the database named in config.toml"},
      {"configured with Unicode spaces around", "\xE3\x80\x80@good\xC2\xA0", std::nullopt, std::nullopt,
       geo::Source::configured, "Test-Country", diag::Level::info, "GeoIP: loaded the database named in config.toml"},
      {"configured but missing, stored ignored", "@missing", good, "channel", geo::Source::bundled,
       kBuiltInType, diag::Level::warn, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the folder keeps one case's stored files out of the next.
    fs::remove_all(geo_dir());
    if (c.stored) store(*c.stored, c.source);
    std::string configured = c.configured;
    const std::string good_path = (work / "good.mmdb").string();
    const std::string missing_path = (work / "missing.mmdb").string();
    // Replacing the placeholder in place keeps the spaces around it, so the trimming of the
    // configured path is exercised.
    if (auto p = configured.find("@good"); p != std::string::npos) configured.replace(p, 5, good_path);
    if (auto p = configured.find("@missing"); p != std::string::npos) configured.replace(p, 8, missing_path);

    diag::Capture cap;
    ASSERT_TRUE(geo::init(configured));
    auto st = geo::status();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->source, c.want);
    EXPECT_EQ(st->database_type, c.want_type);
    // Only the bundled and channel sources count as verified.
    EXPECT_EQ(st->verified, c.want == geo::Source::bundled || c.want == geo::Source::channel);

    auto events = cap.events();
    // Each init logs exactly one event, and the assertion keeps events[0] in range.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, c.level);
    EXPECT_EQ(events[0].target, "morvane::geo");
    if (c.message) {
      EXPECT_EQ(events[0].message, c.message);
    } else {
      // Only the start and end of the warning are fixed; the text inside the parentheses is not
      // checked.
      EXPECT_TRUE(events[0].message.starts_with("GeoIP: could not load the database named in config.toml ("))
          << events[0].message;
      EXPECT_TRUE(events[0].message.ends_with("); falling back")) << events[0].message;
      EXPECT_EQ(events[0].field("path"), missing_path);
    }
    if (c.want == geo::Source::configured) EXPECT_EQ(events[0].field("path"), good_path);
    if (std::string(c.message ? c.message : "") == "GeoIP: loaded the stored database")
      EXPECT_EQ(events[0].field("path"), (geo_dir() / "country.mmdb").string());
  }
}

TEST_F(Geo, CountryOfSkipsReservedAddressesAndReadsBothRecordLayouts) {
  // The test database answers for the reserved ranges too, so only the skip keeps them countryless.
  auto bytes = make_db(work, "t.mmdb", "Test-Country",
                       {"0.0.0.0/8=iso:XX", "10.0.0.0/8=iso:XX", "127.0.0.0/8=iso:XX", "169.254.0.0/16=iso:XX",
                        "172.16.0.0/12=iso:XX", "192.168.0.0/16=iso:XX", "172.32.0.0/16=iso:ZZ",
                        "192.169.0.0/16=iso:YY", "81.2.69.0/24=iso:gb", "2001:db8::/32=code:de",
                        "::1/128=iso:XX", "fc00::/7=iso:XX", "198.51.100.0/24=none:EU", "203.0.113.0/24=iso:"});
  start();
  ASSERT_TRUE(geo::install(bytes, geo::Source::uploaded));
  struct Case {
    const char* address;
    const char* want;
  };
  for (auto c : std::vector<Case>{
           {"10.1.2.3", "-"},      {"172.31.0.1", "-"},    {"192.168.0.1", "-"},   {"169.254.1.1", "-"},
           {"127.0.0.1", "-"},     {"0.0.0.0", "-"},       {"::1", "-"},           {"fd00::1", "-"},
           {"::", "-"},            {"172.32.0.1", "ZZ"},   {"192.169.0.1", "YY"},  {"0.0.0.1", "XX"},
           {"81.2.69.160", "GB"},  {"2001:db8:5::1", "DE"}, {"198.51.100.7", "-"}, {"203.0.113.9", "-"},
           {"9.9.9.9", "-"},       {"::ffff:10.1.2.3", "XX"}, {"fe80::1", "-"},
       }) {
    EXPECT_EQ(country(c.address), c.want) << c.address;
  }
}

TEST_F(Geo, InstallRefusesWhatIsNotADatabaseAndTouchesNoFile) {
  auto bytes = make_db(work, "a.mmdb", "Test-A", {"81.2.69.0/24=iso:GB"});
  store(bytes, "channel");
  start();
  auto other = make_db(work, "b.mmdb", "Test-B", {"81.2.69.0/24=iso:FR", "2001:db8::/32=iso:DE"});
  // Text, an empty string, the first half of a valid file and its last two thirds are all refused.
  // Each error adds detail after the prefix. Afterwards the stored files and the loaded database
  // are unchanged, and no .previous or .new file appears.
  for (const std::string& bad : {std::string("just some text\n"), std::string(), other.substr(0, other.size() / 2),
                                 other.substr(other.size() / 3)}) {
    auto r = geo::install(bad, geo::Source::uploaded);
    ASSERT_FALSE(r) << bad.size();
    EXPECT_TRUE(r.error().starts_with("that file is not a MaxMind-format database: ")) << r.error();
    EXPECT_GT(r.error().size(), std::string("that file is not a MaxMind-format database: ").size());
  }
  EXPECT_EQ(testsupport::read_file(geo_dir() / "country.mmdb"), bytes);
  EXPECT_EQ(testsupport::read_file(geo_dir() / "country.mmdb.source"), "channel");
  EXPECT_FALSE(fs::exists(geo_dir() / "country.mmdb.previous"));
  EXPECT_FALSE(fs::exists(geo_dir() / "country.mmdb.new"));
  EXPECT_EQ(geo::status()->database_type, "Test-A");
}

// Install moves the stored file to .previous only when one exists, so the first install over the
// built-in database leaves none. Revert moves .previous back and removes it, so only one step back
// is possible.
TEST_F(Geo, InstallKeepsOneStepToGoBack) {
  auto a = make_db(work, "a.mmdb", "Test-A", {"81.2.69.0/24=iso:GB"});
  auto b = make_db(work, "b.mmdb", "Test-B", {"81.2.69.0/24=iso:FR"});
  start();

  auto none = geo::revert();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "there is no earlier database to go back to");

  auto first = geo::install(a, geo::Source::uploaded);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->source, geo::Source::uploaded);
  // An uploaded database is unverified, and its marker reads "uploaded".
  EXPECT_FALSE(first->verified);
  EXPECT_EQ(testsupport::read_file(geo_dir() / "country.mmdb.source"), "uploaded");
  EXPECT_FALSE(fs::exists(geo_dir() / "country.mmdb.previous"));
  EXPECT_EQ(country("81.2.69.1"), "GB");

  auto second = geo::install(b, geo::Source::channel);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->source, geo::Source::channel);
  EXPECT_EQ(second->database_type, "Test-B");
  EXPECT_EQ(testsupport::read_file(geo_dir() / "country.mmdb.previous"), a);
  EXPECT_EQ(country("81.2.69.1"), "FR");

  auto back = geo::revert();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->database_type, "Test-A");
  // The reverted database keeps the source recorded for the one it replaced.
  EXPECT_EQ(back->source, geo::Source::channel);
  EXPECT_EQ(testsupport::read_file(geo_dir() / "country.mmdb"), a);
  EXPECT_FALSE(fs::exists(geo_dir() / "country.mmdb.previous"));
  EXPECT_FALSE(fs::exists(geo_dir() / "country.mmdb.new"));
  EXPECT_EQ(country("81.2.69.1"), "GB");

  auto again = geo::revert();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "there is no earlier database to go back to");
}

// With a configured database loaded, install still replaces the stored file, but the configured
// database keeps answering and the returned status describes it.
TEST_F(Geo, InstallWhileConfiguredStoresButKeepsTheConfiguredDatabase) {
  make_db(work, "conf.mmdb", "Test-Conf", {"81.2.69.0/24=iso:IE"});
  auto up = make_db(work, "up.mmdb", "Test-Up", {"81.2.69.0/24=iso:GB"});
  ASSERT_TRUE(geo::init((work / "conf.mmdb").string()));
  auto r = geo::install(up, geo::Source::uploaded);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->source, geo::Source::configured);
  EXPECT_EQ(r->database_type, "Test-Conf");
  EXPECT_EQ(testsupport::read_file(geo_dir() / "country.mmdb"), up);
  EXPECT_EQ(country("81.2.69.1"), "IE");
}

TEST_F(Geo, InstallReportsAFolderThatCannotBeMade) {
  auto bytes = make_db(work, "a.mmdb", "Test-A", {"81.2.69.0/24=iso:GB"});
  start();
  // A plain file where the folder should be.
  std::ofstream(geo_dir()) << "in the way";
  auto r = geo::install(bytes, geo::Source::uploaded);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(geo_dir().string() + ": ")) << r.error();
  // A failed install leaves the bundled database loaded.
  EXPECT_EQ(geo::status()->source, geo::Source::bundled);
}

// built is the build time's UTC date. age_days counts whole days from then to now, truncated
// toward zero. So 9 days plus 86399 s gives 9, 2 days and 5 s earlier gives -2, and 86399 s
// earlier gives 0, not -1.
TEST_F(Geo, StatusDatesTheBuildAndCountsWholeDays) {
  struct Case {
    long epoch;
    long now;
    std::optional<std::string> built;
    std::optional<int64_t> age;
  };
  const long e = 1700000000;  // 2023-11-14T22:13:20Z
  std::vector<Case> cases = {
      {e, e, "2023-11-14", 0},
      {e, e + 9 * 86400 + 86399, "2023-11-14", 9},
      {e, e - 2 * 86400 - 5, "2023-11-14", -2},
      {e, e - 86399, "2023-11-14", 0},
      {253402300800L, e, std::nullopt, std::nullopt},  // beyond the year 9999
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.epoch);
    fs::remove_all(geo_dir());
    start();
    auto bytes = make_db(work, "d.mmdb", "Test-D", {"81.2.69.0/24=iso:GB"}, c.epoch);
    auto clock = std::make_shared<util::ManualClock>(util::SysTime(std::chrono::seconds(c.now)));
    // The clock is overridden only around install, where age_days is computed, and is cleared
    // before any assertion can end the test.
    util::Clock::set(clock);
    auto r = geo::install(bytes, geo::Source::channel);
    util::Clock::set(nullptr);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->built, c.built);
    EXPECT_EQ(r->age_days, c.age);
  }
  // Status becomes JSON with a fixed key order. The last case left a channel database without a
  // date, and the node count comes from the writer, so it is spliced in.
  nlohmann::ordered_json j = *geo::status();
  EXPECT_EQ(j.dump(),
            R"({"source":"channel","verified":true,"database_type":"Test-D","built":null,"age_days":null,)"
            R"("ip_version":6,"nodes":)" +
                std::to_string(geo::status()->nodes) + "}");
  EXPECT_GT(geo::status()->nodes, 0u);
}

// Four readers keep looking up an address both databases cover while the main thread installs them
// twenty times in turn. Any empty or other answer counts as wrong, so no lookup may find the
// module without a database.
TEST_F(Geo, LookupsGoOnWhileDatabasesAreSwapped) {
  auto a = make_db(work, "a.mmdb", "Test-A", {"81.2.69.0/24=iso:GB"});
  auto b = make_db(work, "b.mmdb", "Test-B", {"81.2.69.0/24=iso:FR"});
  start();
  ASSERT_TRUE(geo::install(a, geo::Source::uploaded));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      auto addr = make_address("81.2.69.1");
      while (!stop) {
        auto c = geo::country_of(addr);
        if (!c || (*c != "GB" && *c != "FR")) ++wrong;
      }
    });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(geo::install(i % 2 ? a : b, geo::Source::uploaded));
  stop = true;
  // Joining before reading wrong makes every lookup count.
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong, 0);
}
