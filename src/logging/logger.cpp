/*
 * Audit and flow lines pass from any thread through a Sender into a bounded queue, and one writer
 * coroutine on a strand drains it: audit lines go to a daily file, flow lines to a syslog
 * collector over UDP. The collector address sits in a Collector shared by the Logger and the
 * writer under a shared mutex. On a periodic tick the writer reports dropped lines and prunes old
 * files. Only a Logger from init has a Sender; without one, flow and audit do nothing.
 */
#include "logging/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <date/date.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include "logging/diag.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"
#include "util/wake_queue.hpp"

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace logging {

constexpr std::string_view kTarget = "morvane::logging";

// Audit and flow lines wait here for the writer task.
class LineQueue : public util::WakeQueue<Line> {
 public:
  using WakeQueue::WakeQueue;
};

Sender::Sender(std::shared_ptr<LineQueue> queue) : queue_(std::move(queue)) {}
// Closing lets the writer drain what is queued and then leave its loop.
Sender::~Sender() { queue_->close(); }
bool Sender::try_send(Line line) { return queue_->push(std::move(line)); }

Logger::Logger()
    : dropped(std::make_shared<std::atomic<std::uint64_t>>(0)), collector(std::make_shared<Collector>()) {}

// An unchanged value returns before logging, so repeated calls with the same address stay silent.
void Logger::set_collector(std::optional<std::string> next) {
  std::unique_lock lock(collector->lock);
  if (collector->value == next) return;
  if (next)
    diag::info(kTarget, "Flow logs are being sent to syslog", {{"collector", *next}});
  else
    diag::info(kTarget, "Flow logs are not being sent anywhere");
  collector->value = std::move(next);
}

// Without a collector a flow line is discarded without counting as dropped; a refused push adds
// one to dropped.
void Logger::flow(std::string line) {
  if (!tx) return;
  if (!has_collector()) return;
  if (!tx->try_send(Line{Line::Kind::Flow, std::move(line)})) dropped->fetch_add(1);
}

// Audit lines are queued whether or not a collector is set.
void Logger::audit(std::string line) {
  if (!tx) return;
  if (!tx->try_send(Line{Line::Kind::Audit, std::move(line)})) dropped->fetch_add(1);
}

bool Logger::has_collector() const {
  std::shared_lock lock(collector->lock);
  return collector->value.has_value();
}

std::optional<std::string> Logger::current_collector() const {
  std::shared_lock lock(collector->lock);
  return collector->value;
}

// ---- daily file ----

namespace {

std::string utc_date(util::SysTime t) {
  return date::format("%Y-%m-%d", date::floor<date::days>(t));
}

// Loops over partial writes and retries after EINTR; any other error returns false with the rest
// unwritten.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

DailyFile::DailyFile(std::filesystem::path dir, std::string name, std::uint32_t keep_days)
    : dir_(std::move(dir)), name_(std::move(name)), keep_days_(keep_days) {}

DailyFile::~DailyFile() {
  if (file_ >= 0) ::close(file_);
}

std::filesystem::path DailyFile::path(std::string_view date) const {
  return dir_ / fmt::format("{}-{}.log", name_, date);
}

void DailyFile::write(std::string_view line) {
  const std::string date = utc_date(util::now());
  // A failed open leaves file_ at -1, so every later line retries the open; warned_ keeps the
  // warning to one until an open succeeds.
  if (date != day_ || file_ < 0) {
    const std::filesystem::path p = path(date);
    const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      const int e = errno;
      if (!warned_) {
        diag::warn(kTarget, fmt::format("Cannot open the log file: {}", std::strerror(e)),
                   {{"file", p.string()}});
        warned_ = true;
      }
      if (file_ >= 0) ::close(file_);
      file_ = -1;
    } else {
      if (file_ >= 0) ::close(file_);
      file_ = fd;
      warned_ = false;
      // unlink, not remove: a directory of that name must stay as it is.
      const std::filesystem::path link = dir_ / (name_ + ".log");
      ::unlink(link.c_str());
      // The link holds only the file name, so it resolves relative to dir_; a failed symlink is
      // ignored.
      const std::string target = p.filename().string();
      (void)::symlink(target.c_str(), link.c_str());
    }
    day_ = date;
    // day_ is set even after a failed open, and the line is then dropped.
    if (file_ < 0) return;
  }
  std::string data;
  data.reserve(line.size() + 1);
  data.append(line).push_back('\n');
  // A write error warns once; warned_ is cleared only by the next successful open, at the next
  // change of day.
  if (!write_all(file_, data) && !warned_) {
    diag::warn(kTarget, "Cannot write the log file", {{"file", path(day_).string()}});
    warned_ = true;
  }
}

// date's parser trips a false "may be used uninitialized" inside its own header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
void DailyFile::prune() {
  if (keep_days_ == 0) return;
  using std::chrono::seconds;
  const auto now = date::floor<seconds>(util::now());
  // Files stamped with a day whose midnight UTC falls before now minus keep_days days are removed:
  // with keep_days 1 at 10:00, the cutoff is 10:00 yesterday, so yesterday's file goes and today's
  // stays.
  const auto cutoff = now - seconds(static_cast<std::int64_t>(keep_days_) * 86400);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec) return;
  const std::string prefix = name_ + "-";
  // Entries that cannot be read are skipped; the listing goes on.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::directory_entry& entry = *it;
    const std::string fname = entry.path().filename().string();
    // Only names of the form <name_>-<text>.log qualify, so the <name_>.log link is never touched.
    if (fname.size() < prefix.size() + 4 || fname.compare(0, prefix.size(), prefix) != 0) continue;
    if (fname.compare(fname.size() - 4, 4, ".log") != 0) continue;
    const std::string date_text = fname.substr(prefix.size(), fname.size() - prefix.size() - 4);
    std::istringstream in(date_text + " 00:00:00 +0000");
    date::sys_seconds day{};
    in >> date::parse("%Y-%m-%d %H:%M:%S %z", day);
    // The whole text must parse as a date; trailing characters or non-dates skip the file.
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) continue;
    if (day < cutoff) {
      std::error_code rm;
      std::filesystem::remove(entry.path(), rm);
    }
  }
}

#pragma GCC diagnostic pop

// ---- syslog ----

std::string hostname_from(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "morvane";
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  const std::string_view name = util::utf8::trim(all);
  return name.empty() ? "morvane" : std::string(name);
}

std::string hostname() { return hostname_from("/etc/hostname"); }

// The BSD-syslog header: priority, month abbreviation, day padded to two places, time of day in
// UTC, host and tag; hostname() rereads /etc/hostname for every datagram.
std::string syslog_datagram(std::string_view line) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto t = date::floor<std::chrono::seconds>(util::now());
  const auto day = date::floor<date::days>(t);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss hms{t - day};
  return fmt::format("<134>{} {:>2} {:02}:{:02}:{:02} {} morvane: {}", kMonths[unsigned(ymd.month()) - 1],
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hostname(), line);
}

namespace {

// What the writer keeps for syslog between datagrams.
struct SyslogState {
  std::optional<udp::socket> v4;
  std::optional<udp::socket> v6;
  bool v4_failed = false;
  bool v6_failed = false;
};

// Splits "host:port" or "[v6]:port"; false when there is no usable port.
bool split_collector(std::string_view text, std::string& host, std::string& port) {
  std::size_t colon;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = std::string(text.substr(1, close - 1));
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(text.substr(0, colon));
  }
  port = std::string(text.substr(colon + 1));
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  return std::stoul(port) <= 65535;
}

asio::awaitable<void> send_syslog(SyslogState& st, const std::shared_ptr<Collector>& collector,
                                  std::string_view line) {
  // The collector is read for each line, so a change from set_collector applies from the next
  // line.
  std::optional<std::string> target;
  {
    std::shared_lock lock(collector->lock);
    target = collector->value;
  }
  if (!target) co_return;
  auto ex = co_await asio::this_coro::executor;
  // The IPv4 socket is opened once; after it has failed, every later line returns here, whatever
  // the collector's family.
  if (!st.v4) {
    if (st.v4_failed) co_return;
    boost::system::error_code ec;
    udp::socket s(ex);
    s.open(udp::v4(), ec);
    if (!ec) s.bind(udp::endpoint(udp::v4(), 0), ec);
    if (ec) {
      diag::error(kTarget, fmt::format("Cannot open a socket for syslog, so nothing will be sent: {}", ec.message()));
      st.v4_failed = true;
      co_return;
    }
    st.v4.emplace(std::move(s));
  }
  const std::string datagram = syslog_datagram(line);

  std::string host, port;
  // An address that does not split is skipped line by line without a message.
  if (!split_collector(*target, host, port)) co_return;
  udp::endpoint to;
  boost::system::error_code ec;
  // A literal address is used at once; a name is resolved for every line, and the first result is
  // taken.
  const auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    to = udp::endpoint(addr, static_cast<unsigned short>(std::stoul(port)));
  } else {
    udp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, port, udp::resolver::numeric_service,
                                                         asio::as_tuple(asio::use_awaitable));
    if (rec || results.empty()) co_return;
    to = results.begin()->endpoint();
  }
  udp::socket* sock = &*st.v4;
  if (to.address().is_v6()) {
    // The main socket is IPv4; an IPv6 collector gets a socket of its own.
    if (!st.v6) {
      if (st.v6_failed) co_return;
      udp::socket s(ex);
      s.open(udp::v6(), ec);
      if (!ec) s.bind(udp::endpoint(udp::v6(), 0), ec);
      if (ec) {
        st.v6_failed = true;
        co_return;
      }
      st.v6.emplace(std::move(s));
    }
    sock = &*st.v6;
  }
  // as_tuple turns a send error into a value that is discarded, so a failed send raises nothing.
  co_await sock->async_send_to(asio::buffer(datagram), to, asio::as_tuple(asio::use_awaitable));
}

// Warns only when the counter grew: a total of 10 after a last report of 4 logs since_last 6.
void report_drops(const std::atomic<std::uint64_t>& dropped, std::uint64_t& last_reported) {
  const std::uint64_t total = dropped.load();
  if (total <= last_reported) return;
  diag::warn(kTarget, "Dropped log lines: a sink is not keeping up",
             {{"total", total}, {"since_last", total - last_reported}});
  last_reported = total;
}

asio::awaitable<void> writer(std::shared_ptr<LineQueue> q, std::filesystem::path dir, std::uint32_t keep_days,
                             std::shared_ptr<std::atomic<std::uint64_t>> dropped,
                             std::shared_ptr<Collector> collector, std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // However the task ends (also when its runtime is torn down), producers must stop waking it.
  struct Gone {
    LineQueue& q;
    ~Gone() {
      // Gone is declared after timer, so its destructor runs first and clears q.timer under the
      // queue's mutex while the timer still exists.
      std::lock_guard lock(q.m);
      q.writer_gone = true;
      q.waiting = false;
      q.timer = nullptr;
      q.strand.reset();
    }
  } gone{*q};
  // From here the queue holds a pointer to this frame's timer.
  q->timer = &timer;

  DailyFile file(dir, "audit", keep_days);
  SyslogState sys;
  std::uint64_t last_reported = 0;
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // The tick is handled before any line, so a steady stream of lines cannot hold off drop
    // reports and pruning.
    if (now >= next_tick) {
      report_drops(*dropped, last_reported);
      file.prune();
      // Missed periods are skipped, not replayed: with a 60 s period and a 150 s stall, one tick
      // runs and the next falls 180 s after the missed one.
      do next_tick += period;
      while (next_tick <= now);
      continue;
    }
    std::optional<Line> item;
    {
      std::lock_guard lock(q->m);
      if (!q->items.empty()) {
        item = std::move(q->items.front());
        q->items.pop_front();
      } else if (q->closed) {
        // The loop exits only once the queue is closed and empty, so lines queued before close are
        // still written.
        break;
      } else {
        // waiting is set under the same lock as the empty check, so a push made after this sees
        // it.
        q->waiting = true;
      }
    }
    if (item) {
      try {
        if (item->kind == Line::Kind::Audit)
          file.write(item->text);
        else
          co_await send_syslog(sys, collector, item->text);
      } catch (const std::exception& e) {
        // A bug in one line's handling must not stop the trail.
        diag::error(kTarget, fmt::format("Log writer: {}", e.what()));
      }
      continue;
    }
    // Sleeps until the next tick unless woken earlier; the wait's error code is ignored and
    // waiting is cleared in either case.
    timer.expires_at(next_tick);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(q->m);
    q->waiting = false;
  }
}

}  // namespace

Logger init(const config::LoggingConfig& config, asio::any_io_executor ex, WriterOptions options) {
  std::error_code ec;
  std::filesystem::create_directories(config.dir, ec);
  // A directory failure is only reported; the writer still starts, and each audit line then tries
  // and fails to open its file.
  if (ec)
    diag::warn(kTarget,
               fmt::format("Cannot create the log directory, so the audit trail will not be written: {}",
                           ec.message()),
               {{"dir", config.dir}});
  auto strand = asio::make_strand(ex);
  auto queue = std::make_shared<LineQueue>(strand, options.capacity);
  Logger logger;
  logger.tx = std::make_shared<Sender>(queue);
  // Detached: init returns at once and the writer runs until the Sender is destroyed, which closes
  // the queue.
  asio::co_spawn(strand,
                 writer(queue, config.dir, config.keep_days, logger.dropped, logger.collector, options.tick),
                 asio::detached);
  diag::info(kTarget, "Logging started", {{"dir", config.dir}, {"keep_days", config.keep_days}});
  return logger;
}

}  // namespace logging
