/*
 * Finishes a restore on the first start after it. A pending marker beside the database file is
 * turned into an outcome file, which holds a status line and then a message. Any outcome file is
 * then recorded into the settings `restore_outcome`, `restore_message` and `restore_at`, and
 * deleted. Marker files are named by appending a suffix to the database's full file name, and the
 * database location comes from the configured URL via db_path_of.
 */
#include <date/date.h>

#include <fstream>
#include <sstream>

#include "backup/backup.hpp"
#include "config/config.hpp"
#include "logging/diag.hpp"
#include "settings/settings.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"

namespace backup {
namespace fs = std::filesystem;

namespace {

// Marker texts are trimmed of Unicode white space, like every other trimmed text.
std::string trim(std::string_view s) { return std::string(util::utf8::trim(s)); }

// Reads the whole file as bytes, so a "\r\n" ending survives for callers to strip; nullopt when
// the file cannot be opened or the read fails.
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return s.str();
}

// Errors are ignored, a missing file included.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The pending marker's second line, trimmed; nullopt when missing or blank.
std::optional<std::string> version_line(const std::string& text) {
  // Example: "x\n v7 \r\ny" gives "v7", while a text with no newline gives nullopt.
  auto nl = text.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  auto rest = text.substr(nl + 1);
  auto nl2 = rest.find('\n');
  std::string line = rest.substr(0, nl2);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  line = trim(line);
  if (line.empty()) return std::nullopt;
  return line;
}

}  // namespace

fs::path db_path_of(std::string_view url) {
  if (url.starts_with("sqlite://"))
    url.remove_prefix(9);
  else if (url.starts_with("sqlite:"))
    url.remove_prefix(7);
  url = url.substr(0, url.find('?'));
  return fs::path(std::string(url));
}

// Appends to the whole name rather than replacing the extension: "app.db" with ".restore-pending"
// gives "app.db.restore-pending".
fs::path sibling_of(const fs::path& db_file, std::string_view suffix) {
  fs::path out = db_file;
  out += std::string(suffix);
  return out;
}

boost::asio::awaitable<void> apply_staged_restore() { co_return; }

boost::asio::awaitable<void> finish_restore_at(db::PoolPtr pool, fs::path db_file) {
  const fs::path pending = sibling_of(db_file, ".restore-pending");
  const fs::path reason_file = sibling_of(db_file, ".restore-reason");
  const fs::path outcome_file = sibling_of(db_file, ".restore-outcome");

  std::error_code ec;
  // An error from exists counts as no marker.
  if (fs::exists(pending, ec)) {
    std::optional<std::string> version;
    if (auto text = read_text(pending)) version = version_line(*text);
    // The marker is removed even when it could not be read, so one restore is reported only once.
    remove_quietly(pending);
    auto reason = read_text(reason_file);
    remove_quietly(reason_file);
    std::string message;
    // The reason file's text after its first line becomes the message. Without a reason file, or
    // with a one-line one, the generic message is used, and it names the version only when the
    // marker's second line held one.
    if (reason && reason->find('\n') != std::string::npos) {
      message = trim(reason->substr(reason->find('\n') + 1)) +
                " The database it replaced is kept and can be downloaded below.";
    } else {
      message = "Restored from a snapshot" + (version ? " last run by Morvane " + *version : std::string()) +
                ". The database it replaced is kept beside it and can be downloaded below.";
    }
    {
      // The stream closes at the end of this block, so the read below sees the complete text.
      std::ofstream out(outcome_file, std::ios::binary | std::ios::trunc);
      out << "ok\n" << message;
    }
    diag::info("morvane::backup", "Restore complete");
  }

  // Also picks up an outcome file present without a pending marker. The first line is the outcome
  // and the rest the message; with no newline the whole text is the outcome and the message stays
  // empty.
  if (auto text = read_text(outcome_file)) {
    std::string outcome, message;
    auto nl = text->find('\n');
    if (nl == std::string::npos) {
      outcome = trim(*text);
    } else {
      outcome = trim(text->substr(0, nl));
      message = trim(text->substr(nl + 1));
    }
    co_await settings::record(pool, "restore_outcome", outcome);
    co_await settings::record(pool, "restore_message", message);
    // Whole seconds of system time, formatted as UTC.
    auto now = date::floor<std::chrono::seconds>(util::now());
    co_await settings::record(pool, "restore_at", date::format("%Y-%m-%d %H:%M:%S", now));
    // Deleted only after all three settings have been written.
    remove_quietly(outcome_file);
  }
}

}  // namespace backup

namespace backup {

// The database file named by the configured URL.
fs::path db_path() { return db_path_of(config::database_url()); }

fs::path sibling(std::string_view suffix) { return sibling_of(db_path(), suffix); }

void spawn_schedule(db::PoolPtr) {}

boost::asio::awaitable<void> finish_restore(db::PoolPtr pool) { co_await finish_restore_at(pool, db_path()); }

}  // namespace backup
