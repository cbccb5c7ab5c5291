/*
 * Checks the IP list channel: installing a signed bundle (manifest, detached signature and list
 * files) into the data directory's mirror, reloading the mirror into `iplist::PUBLISHED` and
 * `iplist_feeds::STATUS`, and fetch runs through `check_now`, `task_pass` and `spawn_task` against
 * a loopback `Server`. The `Channel` fixture runs each test in a fresh temporary working
 * directory. There the suite's public key sits at rules/key.gpg, `DATABASE_URL` names an sqlite
 * file, and the global list state is emptied before and after. `manifest_for` and `serve` publish
 * a bundle the way a channel would, so each test can spoil one piece. The settings ip_list_url,
 * auto_apply_lists and rule_update_check steer a run, and ip_list_error and ip_list_fetched record
 * how it went.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <regex>
#include <thread>

#include "channel/channel.hpp"
#include "channel_fixture.hpp"
#include "db/migrate.hpp"
#include "iplist/cache.hpp"
#include "iplist_feeds/iplist_feeds.hpp"
#include "logging/diag.hpp"
#include "settings/settings.hpp"

namespace {

namespace fs = std::filesystem;
using channelfixture::Gpg;
using channelfixture::Server;
using testsupport::read_file;
using testsupport::run_sync;

// `file` is the path named in the manifest, relative to the channel base. `response` defaults to
// challenge.
struct ListSpec {
  std::string id;
  std::string file;
  std::string body;
  std::string response = "challenge";
};

// Writes version 3 and one `[[lists]]` table per spec, carrying the SHA-256 of the body, so any
// later change to a body no longer matches. Each name becomes "List <id>", which the tests read
// back.
std::string manifest_for(const std::vector<ListSpec>& lists) {
  std::string m = "# Morvane published IP lists\nversion = 3\n";
  for (const auto& l : lists)
    m += "\n[[lists]]\nid = \"" + l.id + "\"\nname = \"List " + l.id + "\"\nfile = \"" + l.file + "\"\nsha256 = \"" +
         channel::sha256_hex(l.body) + "\"\nresponse = \"" + l.response + "\"\n";
  return m;
}

// Keyed by list id, not by file path, which is the shape `install_bundle` takes.
std::map<std::string, std::string> files_of(const std::vector<ListSpec>& lists) {
  std::map<std::string, std::string> f;
  for (const auto& l : lists) f[l.id] = l.body;
  return f;
}

// What the list modules logged (the key-file warning of the trust helpers is not theirs).
std::vector<diag::Event> own_events(const diag::Capture& cap) {
  std::vector<diag::Event> out;
  for (auto& e : cap.events())
    if (e.target.rfind("morvane::iplist", 0) == 0) out.push_back(e);
  return out;
}

// The fixture gives each test a fresh temporary directory, database and list state.
class Channel : public ::testing::Test {
 protected:
  // One key is made for the whole suite and shared by every test. A raw pointer is used because
  // gtest's static hooks create and destroy it.
  static void SetUpTestSuite() { gpg_ = new Gpg(); }
  static void TearDownTestSuite() {
    delete gpg_;
    gpg_ = nullptr;
  }

  // The working directory moves into the temporary directory, so rules/key.gpg is written there.
  // The old `DATABASE_URL` is kept for `TearDown`, and the data directory exists before the
  // database is opened. `PUBLISHED` and `STATUS` are process-wide, so they are emptied here so
  // that no lists from an earlier test carry over.
  void SetUp() override {
    ASSERT_TRUE(gpg_->ok()) << "gpg could not make a key";
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    fs::create_directories("rules");
    dir_.write("rules/key.gpg", gpg_->public_key());
    const char* old = std::getenv("DATABASE_URL");
    if (old) old_url_ = old;
    setenv("DATABASE_URL", ("sqlite://" + (dir_ / "data/morvane.db").string()).c_str(), 1);
    fs::create_directories(dir_ / "data");
    pool_ = run_sync(db::init("sqlite://" + (dir_ / "data/morvane.db").string()));
    iplist::PUBLISHED.replace({});
    iplist_feeds::STATUS.replace({});
  }
  // Undoes `SetUp`: closes the pool, returns to the old directory before `dir_` is deleted, and
  // restores or unsets `DATABASE_URL`.
  void TearDown() override {
    if (pool_) pool_->close();
    fs::current_path(old_cwd_);
    if (old_url_)
      setenv("DATABASE_URL", old_url_->c_str(), 1);
    else
      unsetenv("DATABASE_URL");
    iplist::PUBLISHED.replace({});
    iplist_feeds::STATUS.replace({});
  }

  // The mirror, and the held copy used when lists are applied by hand, both live under data.
  fs::path data() const { return dir_ / "data"; }
  fs::path mirror() const { return data() / "lists-cache"; }
  fs::path held() const { return data() / "lists-cache.held"; }

  // Copies the key because `settings::get` takes it by rvalue.
  std::optional<std::string> setting(const std::string& key) {
    std::string k = key;
    return run_sync(settings::get(pool_, std::move(k)));
  }
  void set(const std::string& key, const std::string& value) {
    std::string k = key, v = value;
    ASSERT_TRUE(run_sync(settings::set(pool_, std::move(k), std::move(v))));
  }

  // Serves a signed bundle for `lists` under the server's base path; returns the manifest.
  std::string serve(Server& s, const std::vector<ListSpec>& lists, const std::string& prefix = "/morvane/lists") {
    // Every piece goes under `prefix`, and the manifest is signed by the suite's trusted key.
    auto m = manifest_for(lists);
    s.put(prefix + "/lists.toml", m);
    s.put(prefix + "/lists.toml.asc", gpg_->sign(m));
    for (const auto& l : lists) s.put(prefix + "/" + l.file, l.body);
    return m;
  }

  // Installs a good bundle straight away, as an earlier run would have.
  void install(const std::vector<ListSpec>& lists) {
    // Bypasses fetching and calls `install_bundle` directly, failing the test with its error text.
    auto m = manifest_for(lists);
    auto r = iplist_feeds::install_bundle(m, gpg_->sign(m), files_of(lists));
    ASSERT_TRUE(r) << r.error();
  }

  // On success the count is the number of lists; the tests expect 2 for `kNew`.
  util::Result<size_t> check() { return run_sync(iplist_feeds::check_now(pool_)); }

  bool published_contains(const std::string& id, const char* address) {
    auto m = iplist::PUBLISHED.lists();
    auto it = m.find(id);
    // Gives false when the list is not published. The address text must parse, since it is
    // dereferenced.
    return it != m.end() && it->second->ranges->contains(*iplist::Addr::parse(address));
  }

  static Gpg* gpg_;
  testsupport::TempDir dir_;
  fs::path old_cwd_;
  std::optional<std::string> old_url_;
  db::PoolPtr pool_;
};
// Definition of the static member declared above.
Gpg* Channel::gpg_ = nullptr;

// `kNew` moves spam under v2/ with new ranges and a trailing comment. It adds bots with one IPv6
// block, one unreadable line and the block response. A reload counts 3 ranges: two for spam and
// one for bots.
const std::vector<ListSpec> kOld = {{"spam", "spam.txt", "192.0.2.0/24\n"}};
const std::vector<ListSpec> kNew = {{"spam", "v2/spam.txt", "198.51.100.0/24 ; spam\n203.0.113.9\n"},
                                    {"bots", "v2/bots.txt", "2001:db8::/32\nnot an address\n", "block"}};

TEST_F(Channel, InstallSwapsTheMirrorAndReloadPublishesIt) {
  install(kOld);
  install(kNew);
  EXPECT_EQ(read_file(mirror() / "lists/spam.txt"), kNew[0].body);
  EXPECT_EQ(read_file(mirror() / "lists/bots.txt"), kNew[1].body);
  EXPECT_EQ(read_file(mirror() / "lists.toml"), manifest_for(kNew));
  EXPECT_FALSE(fs::exists(data() / "lists-cache.new"));
  EXPECT_FALSE(fs::exists(data() / "lists-cache.old"));

  diag::Capture cap;
  const uint64_t before = iplist::PUBLISHED.version();
  // `reload` returns the total range count and moves the version up by exactly one.
  EXPECT_EQ(iplist_feeds::reload(), 3u);
  EXPECT_EQ(iplist::PUBLISHED.version(), before + 1);
  EXPECT_TRUE(published_contains("spam", "203.0.113.9"));
  EXPECT_FALSE(published_contains("spam", "192.0.2.1"));
  EXPECT_EQ(iplist::PUBLISHED.lists().at("bots")->name, "List bots");
  auto st = iplist_feeds::STATUS.get();
  // The unreadable line is counted rather than treated as an error.
  EXPECT_EQ(st.at("bots").ranges, 1u);
  EXPECT_EQ(st.at("bots").unreadable, 1u);
  EXPECT_FALSE(st.at("bots").error);
  auto loaded = cap.find("Published IP lists loaded");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].field("lists"), "2");
  EXPECT_EQ(loaded[0].field("ranges"), "3");

  // No change at all still moves the version, so the per-policy cache rebuilds.
  iplist_feeds::reload();
  // A reload with no change still counts as a new version.
  EXPECT_EQ(iplist::PUBLISHED.version(), before + 2);
}

// Each case hands `install_bundle` a bad bundle while the `kOld` mirror is in place. Every case
// must fail, leave that mirror as it was and leave no staging directory.
TEST_F(Channel, AFailedInstallLeavesTheMirrorAndNoStagingBehind) {
  install(kOld);
  const std::string good_mirror = read_file(mirror() / "lists.toml");
  // This key is not the one at rules/key.gpg.
  Gpg other("Someone Else <else@example.invalid>");
  ASSERT_TRUE(other.ok());

  struct Case {
    const char* what;
    std::string manifest;
    std::string signature;  // empty: signed with the trusted key
    std::map<std::string, std::string> files;
    std::string error;  // empty: only check that it fails
  };
  // Digest errors give the first 12 hex digits of the received digest, then those of the signed
  // one.
  auto two = manifest_for(kNew);
  auto climbing = manifest_for({{"spam", "../x.txt", "1.2.3.4\n"}});
  auto absolute = manifest_for({{"spam", "/etc/x", "1.2.3.4\n"}});
  // Two entries share an id with different files; only the failure is checked, not its wording.
  auto dup = manifest_for({{"spam", "a.txt", "1.2.3.4\n"}, {"spam", "b.txt", "5.6.7.8\n"}});
  const std::vector<Case> cases = {
      {"one file missing", two, "", {{"spam", kNew[0].body}},
       "v2/bots.txt is named in the manifest and is not in the bundle"},
      {"climbing path", climbing, "", {{"spam", "1.2.3.4\n"}}, "spam: refusing the file path \"../x.txt\""},
      {"absolute path", absolute, "", {{"spam", "1.2.3.4\n"}}, "spam: refusing the file path \"/etc/x\""},
      {"changed after signing", two, "", {{"spam", kNew[0].body}, {"bots", "2001:db8::/31\n"}},
       "v2/bots.txt does not match the signed manifest: " + channel::sha256_hex("2001:db8::/31\n").substr(0, 12) +
           " rather than " + channel::sha256_hex(kNew[1].body).substr(0, 12)},
      {"same id, two digests", dup, "", {{"spam", "5.6.7.8\n"}}, ""},
      {"offers nothing", "# empty\n", "", {}, "that manifest offers no lists"},
      {"not text", "[[lists]]\nid = \"x\"\xff\n", "", {}, "the manifest is not text"},
      {"another key", two, other.sign(two), files_of(kNew), "the signature does not match this key"},
  };
  for (const auto& c : cases) {
    // An empty signature field means the manifest is signed with the trusted key.
    auto sig = c.signature.empty() ? gpg_->sign(c.manifest) : c.signature;
    auto r = iplist_feeds::install_bundle(c.manifest, sig, c.files);
    ASSERT_FALSE(r) << c.what;
    if (!c.error.empty()) EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_FALSE(fs::exists(data() / "lists-cache.new")) << c.what;
    EXPECT_EQ(read_file(mirror() / "lists.toml"), good_mirror) << c.what;
    EXPECT_EQ(read_file(mirror() / "lists/spam.txt"), kOld[0].body) << c.what;
  }
}

// Covers reload with no mirror, with one bad file, with a missing file, and with no signature at
// all.
TEST_F(Channel, ReloadWithdrawsAMirrorThatNoLongerVerifiesAndSkipsABrokenList) {
  // No mirror at all: nothing published and nothing said.
  {
    diag::Capture cap;
    EXPECT_EQ(iplist_feeds::reload(), 0u);
    EXPECT_TRUE(iplist::PUBLISHED.lists().empty());
    EXPECT_EQ(cap.count("Published IP lists loaded"), 0u);
    EXPECT_TRUE(own_events(cap).empty());
  }
  install(kNew);
  // One list file truncated in the mirror: that list alone is left out.
  {
    // Truncating the file changes its digest. Reload leaves out spam alone and returns bots's
    // single range.
    std::ofstream(mirror() / "lists/spam.txt", std::ios::trunc) << "198.51";
    diag::Capture cap;
    EXPECT_EQ(iplist_feeds::reload(), 1u);
    const std::string why = "its file does not match the signed manifest (" +
                            channel::sha256_hex("198.51").substr(0, 12) + " rather than " +
                            channel::sha256_hex(kNew[0].body).substr(0, 12) + ")";
    auto w = cap.find("Published IP list not loaded: " + why);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].field("list"), "spam");
    EXPECT_EQ(w[0].level, diag::Level::warn);
    auto st = iplist_feeds::STATUS.get();
    // `STATUS` holds the reason without the log message's prefix.
    EXPECT_EQ(st.at("spam").error, why);
    EXPECT_EQ(st.at("spam").ranges, 0u);
    EXPECT_TRUE(published_contains("bots", "2001:db8::1"));
    EXPECT_FALSE(iplist::PUBLISHED.lists().count("spam"));
  }
  // A missing file.
  {
    fs::remove(mirror() / "lists/bots.txt");
    iplist_feeds::reload();
    EXPECT_EQ(iplist_feeds::STATUS.get().at("bots").error, "its file is missing from the mirror");
  }
  // The signature deleted: every list withdrawn, with one warning.
  {
    // Without the signature the whole manifest is distrusted, so every list is withdrawn and
    // `STATUS` is emptied as well.
    fs::remove(mirror() / "lists.toml.asc");
    diag::Capture cap;
    EXPECT_EQ(iplist_feeds::reload(), 0u);
    EXPECT_EQ(cap.count("Published IP lists not loaded: the mirror has no signature for its manifest"), 1u);
    EXPECT_TRUE(iplist::PUBLISHED.lists().empty());
    EXPECT_TRUE(iplist_feeds::STATUS.get().empty());
  }
}

// The address is given with blanks around it and doubled trailing slashes, yet the requests show
// the plain base path. The manifest is fetched first, then its signature. The fetch time must be
// UTC with an optional 3, 6 or 9 digit fraction.
TEST_F(Channel, RunWithAutomaticApplyMirrorsAndRecordsTheOutcome) {
  Server s;
  serve(s, kNew);
  set("ip_list_url", "  " + s.base() + "//  ");
  auto r = check();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 2u);
  auto reqs = s.requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], "/morvane/lists/lists.toml");
  EXPECT_EQ(reqs[1], "/morvane/lists/lists.toml.asc");
  EXPECT_EQ(read_file(mirror() / "lists/bots.txt"), kNew[1].body);
  EXPECT_TRUE(published_contains("spam", "198.51.100.7"));
  EXPECT_EQ(setting("ip_list_error"), std::string());  // empty, not absent
  auto fetched = setting("ip_list_fetched");
  ASSERT_TRUE(fetched);
  EXPECT_TRUE(std::regex_match(*fetched, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << *fetched;
  // A bundle that was applied leaves no held copy.
  EXPECT_FALSE(fs::exists(held()));
}

// With automatic apply off, the verified download goes to the held directory. The mirror and the
// published lists keep `kOld`, and the run still returns the list count.
TEST_F(Channel, RunWithAutomaticApplyOffHoldsTheDownload) {
  install(kOld);
  iplist_feeds::reload();
  Server s;
  serve(s, kNew);
  set("ip_list_url", s.base());
  set("auto_apply_lists", "0");
  diag::Capture cap;
  auto r = check();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(iplist_feeds::held_bundle(), held());
  EXPECT_EQ(read_file(held() / "lists/bots.txt"), kNew[1].body);
  EXPECT_EQ(read_file(held() / "lists.toml"), manifest_for(kNew));
  EXPECT_EQ(read_file(mirror() / "lists/spam.txt"), kOld[0].body);  // mirror untouched
  EXPECT_TRUE(published_contains("spam", "192.0.2.1"));
  EXPECT_EQ(cap.count("Fetched the IP list channel and held it \u2014 this installation applies lists by hand"), 1u);
  EXPECT_EQ(setting("ip_list_error"), std::string());

  // The held bundle is one that installs as it is.
  std::map<std::string, std::string> files;
  // `local_file` gives the path of a list's file inside a bundle directory. Reinstalling from
  // those files shows the held copy is a complete signed bundle.
  for (const auto& l : kNew) files[l.id] = read_file(iplist_feeds::local_file(held(), l.id));
  auto applied = iplist_feeds::install_bundle(read_file(held() / "lists.toml"), read_file(held() / "lists.toml.asc"), files);
  EXPECT_TRUE(applied) << applied.error();
}

// Each case serves `kNew` with one path spoiled. The run must return the error and store it, keep
// ip_list_fetched at "earlier", keep the `kOld` mirror and still reload once. In held mode the
// digest error has no digest detail.
TEST_F(Channel, FailingRunsKeepTheMirrorRecordTheErrorAndStillReload) {
  install(kOld);
  struct Case {
    const char* what;
    bool auto_apply;
    std::function<void(Server&)> tamper;
    std::string error;  // "{base}" stands for the channel address
  };
  const std::vector<Case> cases = {
      {"signature missing", true, [](Server& s) { s.put("/morvane/lists/lists.toml.asc", {404, "Not Found", ""}); },
       "{base}/lists.toml.asc: HTTP 404 Not Found"},
      {"changed after signing, applied", true,
       [](Server& s) { s.put("/morvane/lists/v2/bots.txt", "2001:db8::/31\n"); },
       "v2/bots.txt does not match the signed manifest: " + channel::sha256_hex("2001:db8::/31\n").substr(0, 12) +
           " rather than " + channel::sha256_hex(kNew[1].body).substr(0, 12)},
      {"changed after signing, held", false,
       [](Server& s) { s.put("/morvane/lists/v2/bots.txt", "2001:db8::/31\n"); },
       "v2/bots.txt does not match the signed manifest"},
      {"a list file answered 500", true, [](Server& s) { s.put("/morvane/lists/v2/spam.txt", {500, "Internal Server Error", "x"}); },
       "{base}/v2/spam.txt: HTTP 500 Internal Server Error"},
      // The status is worded by its standard phrase, not by whatever the server wrote after it.
      {"a 404 in the server's own words", true,
       [](Server& s) { s.put("/morvane/lists/v2/spam.txt", {404, "Nothing \xff here", ""}); },
       "{base}/v2/spam.txt: HTTP 404 Not Found"},
      {"an unknown status with unprintable words", true,
       [](Server& s) { s.put("/morvane/lists/v2/spam.txt", {470, "Odd\x01\xff", ""}); },
       "{base}/v2/spam.txt: HTTP 470"},
      {"an unknown status with plain words", true,
       [](Server& s) { s.put("/morvane/lists/v2/spam.txt", {470, "Request Rejected", ""}); },
       "{base}/v2/spam.txt: HTTP 470 Request Rejected"},
  };
  for (const auto& c : cases) {
    Server s;
    serve(s, kNew);
    c.tamper(s);
    set("ip_list_url", s.base());
    set("auto_apply_lists", c.auto_apply ? "1" : "0");
    set("ip_list_fetched", "earlier");
    // A stale held download from before: a failing held run removes it only on a digest mismatch.
    fs::create_directories(held() / "lists");
    // A stale held manifest is left in place before each run.
    std::ofstream(held() / "lists.toml") << "old";
    const uint64_t version = iplist::PUBLISHED.version();
    diag::Capture cap;
    auto r = check();
    ASSERT_FALSE(r) << c.what;
    // The braces are escaped because they are special in a regex.
    std::string want = std::regex_replace(c.error, std::regex("\\{base\\}"), s.base());
    EXPECT_EQ(r.error(), want) << c.what;
    EXPECT_EQ(setting("ip_list_error"), want) << c.what;
    EXPECT_EQ(setting("ip_list_fetched"), "earlier") << c.what;
    EXPECT_EQ(read_file(mirror() / "lists/spam.txt"), kOld[0].body) << c.what;
    EXPECT_EQ(iplist::PUBLISHED.version(), version + 1) << c.what;  // reloaded all the same
    EXPECT_TRUE(published_contains("spam", "192.0.2.1")) << c.what;
    EXPECT_EQ(cap.count("Mirrored the IP list channel"), 0u) << c.what;
    // Only the held digest-mismatch case is checked for removing the held directory.
    if (std::string(c.what) == "changed after signing, held") EXPECT_FALSE(fs::exists(held())) << c.what;
  }
}

// The file path is checked before any list file is fetched, so only two requests arrive, in both
// apply modes.
TEST_F(Channel, AClimbingPathFailsBeforeAnythingIsFetchedInstalledOrHeld) {
  install(kOld);
  for (bool auto_apply : {true, false}) {
    Server s;
    serve(s, {{"spam", "../../etc/x.txt", "1.2.3.4\n"}});
    set("ip_list_url", s.base());
    set("auto_apply_lists", auto_apply ? "1" : "0");
    auto r = check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "spam: refusing the file path \"../../etc/x.txt\"");
    EXPECT_EQ(s.requests().size(), 2u);  // manifest and signature only
    EXPECT_FALSE(fs::exists(held()));
    EXPECT_EQ(read_file(mirror() / "lists/spam.txt"), kOld[0].body);
  }
}

TEST_F(Channel, AFileOverTheSizeCapIsRefused) {
  Server s;
  // The body is (64 << 20) + 1 = 67,108,865 bytes, one byte over 64 MiB.
  serve(s, {{"big", "big.txt", std::string((64u << 20) + 1, '#')}});
  set("ip_list_url", s.base());
  auto r = check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), s.base() + "/big.txt: the file is larger than 64 MiB, more than the list channel accepts");
  // The refused download leaves no mirror at all.
  EXPECT_FALSE(fs::exists(mirror()));
}

// " Off ", with blanks and mixed case, turns fetching off: there are no requests, no events and no
// stored error. A reload still happens, though with no mirror it publishes nothing. Setting "yes"
// turns fetching back on.
TEST_F(Channel, WithChecksSwitchedOffAPassOnlyReloads) {
  Server s;
  serve(s, kNew);
  set("ip_list_url", s.base());
  set("rule_update_check", " Off ");
  diag::Capture cap;
  const uint64_t version = iplist::PUBLISHED.version();
  run_sync(iplist_feeds::task_pass(pool_));
  EXPECT_TRUE(s.requests().empty());
  EXPECT_EQ(iplist::PUBLISHED.version(), version + 1);
  EXPECT_TRUE(iplist::PUBLISHED.lists().empty());
  EXPECT_TRUE(own_events(cap).empty());
  EXPECT_FALSE(setting("ip_list_error"));

  set("rule_update_check", "yes");
  run_sync(iplist_feeds::task_pass(pool_));
  EXPECT_FALSE(s.requests().empty());
  EXPECT_TRUE(published_contains("spam", "198.51.100.1"));
}

}  // namespace

namespace {

TEST_F(Channel, AnUnreachableChannelNamesTheAddressAndTheTransportError) {
  // No server is started on this port.
  const std::string base = "http://127.0.0.1:" + std::to_string(testsupport::free_port()) + "/lists";
  set("ip_list_url", base);
  EXPECT_FALSE(iplist_feeds::held_bundle());
  auto r = check();
  ASSERT_FALSE(r);
  const std::string prefix = base + "/lists.toml: ";
  // The error must begin with the manifest's URL and a colon, followed by a non-empty transport
  // message. ip_list_fetched stays unset.
  EXPECT_EQ(r.error().substr(0, prefix.size()), prefix) << r.error();
  EXPECT_GT(r.error().size(), prefix.size());
  EXPECT_EQ(setting("ip_list_error"), r.error());
  EXPECT_FALSE(setting("ip_list_fetched"));
}

}  // namespace

namespace {

// The task runs on its own `io_context` in a thread. The test polls up to 500 × 10 ms = 5 s for
// the version to move after the first pass. A context that has not stopped shows the task is still
// waiting rather than finished.
TEST_F(Channel, TheTaskRunsAPassAtOnceAndKeepsWaiting) {
  Server s;
  serve(s, kNew);
  set("ip_list_url", s.base());
  const uint64_t version = iplist::PUBLISHED.version();
  boost::asio::io_context io;
  boost::asio::co_spawn(io, iplist_feeds::spawn_task(pool_), boost::asio::detached);
  std::thread runner([&] { io.run(); });
  bool done = false;
  for (int i = 0; i < 500 && !done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done = iplist::PUBLISHED.version() > version;
  }
  EXPECT_TRUE(done);
  EXPECT_FALSE(io.stopped());  // the task waits for its next period instead of ending
  // Stops the context so the runner thread returns and can be joined.
  io.stop();
  runner.join();
  EXPECT_TRUE(published_contains("bots", "2001:db8::7"));
  EXPECT_EQ(setting("ip_list_error"), std::string());
}

}  // namespace
