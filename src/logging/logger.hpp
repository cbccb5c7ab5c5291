// Audit files and syslog flow lines: one bounded queue, one writer task, producers that never wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace logging {

// One item of the queue: a flow line goes only to syslog, an audit line only to the daily file.
struct Line {
  enum class Kind { Flow, Audit };
  Kind kind;
  std::string text;  // one line, without a line end
};

// The bounded queue between producers and the writer; its insides live in logger.cpp.
class LineQueue;

// The sending end of the queue, shared by every copy of a Logger. When the last copy goes, the queue
// closes: the writer writes what is left and ends. Not copyable.
class Sender {
 public:
  explicit Sender(std::shared_ptr<LineQueue> queue);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  // Offers `line` without waiting; false when the queue is full or the writer has ended.
  bool try_send(Line line);

 private:
  std::shared_ptr<LineQueue> queue_;
};

// The syslog collector ("host:port", "[v6]:port"), none while flow lines go nowhere.
struct Collector {
  mutable std::shared_mutex lock;
  std::optional<std::string> value;
};

// A handle copied freely (AppState, traffic writer); all copies share the queue, the dropped-line
// count and the collector.
class Logger {
 public:
  // A Logger without a queue: it discards every line. logging::init makes the real one.
  Logger();

  std::shared_ptr<Sender> tx;                        // null: every line is discarded
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;  // lines refused by the queue since start
  std::shared_ptr<Collector> collector;

  // Sets, changes or clears where flow lines go; logs only when the value really changes.
  void set_collector(std::optional<std::string> collector);
  // Queues a flow line while a collector is set (never waits); a refused line is counted in dropped.
  void flow(std::string line);
  // Queues an audit line (never waits); a refused line is counted in dropped. Used by the audit trail.
  void audit(std::string line);
  // True while a collector is set (read under the lock).
  bool has_collector() const;
  // A copy of the collector text.
  std::optional<std::string> current_collector() const;
};

// What the writer may be told besides the configuration; tests shorten the tick.
struct WriterOptions {
  std::chrono::steady_clock::duration tick = std::chrono::seconds(300);  // drop report and pruning
  std::size_t capacity = 4096;                                           // lines the queue holds
};

// Creates the log directory (a failure is only warned about), spawns the writer task on `ex` and logs
// "Logging started". Never fails. The writer runs until every copy of the Logger is gone.
Logger init(const config::LoggingConfig& config, boost::asio::any_io_executor ex, WriterOptions options = {});

// A log file per UTC day, "{name}-{%Y-%m-%d}.log" in `dir`, with the link "{name}.log" to the
// current one. Owned by the writer task alone. Not copyable.
class DailyFile {
 public:
  DailyFile(std::filesystem::path dir, std::string name, std::uint32_t keep_days);
  ~DailyFile();
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;

  // The file of `date` ("%Y-%m-%d").
  std::filesystem::path path(std::string_view date) const;
  // Appends `line` and a line feed to today's file (UTC, util::now), opening it and re-pointing the
  // link when the day changed. Failures are warned about once per run of failures.
  void write(std::string_view line);
  // Deletes the files whose date is more than keep_days days before now; keep_days 0 keeps all.
  void prune();

 private:
  std::filesystem::path dir_;
  std::string name_;
  std::string day_;
  int file_ = -1;
  std::uint32_t keep_days_;
  bool warned_ = false;
};

// The host name for syslog: /etc/hostname trimmed, or "morvane" when it is missing or blank.
std::string hostname();
// The same, read from `path` (for tests).
std::string hostname_from(const std::filesystem::path& path);

// The RFC 3164 datagram text for `line` at util::now():
// "<134>{%b %e %H:%M:%S in UTC} {hostname} morvane: {line}".
std::string syslog_datagram(std::string_view line);

}  // namespace logging
