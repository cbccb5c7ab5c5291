/*
 * Formats events as single lines and writes them through one lazily built spdlog logger on
 * standard output, filtered by an atomic level; live Capture objects, registered in a
 * mutex-guarded list, receive every event before that filter. The g_have_captures flag lets log
 * skip the list's mutex when no capture exists.
 */
#include "logging/diag.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>

#include "logging/field.hpp"
#include "util/utf8.hpp"

namespace diag {
namespace {

std::atomic<Level> g_level{Level::info};
std::mutex g_captures_mutex;
std::vector<Capture*> g_captures;
std::atomic<bool> g_have_captures{false};

std::shared_ptr<spdlog::logger> logger() {
  static std::shared_ptr<spdlog::logger> l = [] {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto lg = std::make_shared<spdlog::logger>("morvane", sink);
    lg->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %v", spdlog::pattern_time_type::utc);
    // The logger itself passes everything; filtering is done by g_level alone, so set_level takes
    // effect without touching spdlog.
    lg->set_level(spdlog::level::trace);
    // Every line reaches the output at once: a supervisor or a test reading it must not wait.
    lg->flush_on(spdlog::level::trace);
    return lg;
  }();
  return l;
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: return spdlog::level::off;
  }
  return spdlog::level::info;
}

// One event is one line: line breaks and other control bytes in a message are written escaped.
void append_message(std::string& line, std::string_view message) {
  for (unsigned char c : message) {
    if (c == '\n')
      line += "\\n";
    else if (c == '\r')
      line += "\\r";
    else if (c < 0x20 && c != '\t')
      line += fmt::format("\\x{:02X}", c);
    else
      line.push_back(static_cast<char>(c));
  }
}

}  // namespace

Level parse_level(std::string_view text) {
  std::string t;
  // Lower-cases byte by byte, so " WARN " matches while "warning" falls back to info.
  for (unsigned char c : util::utf8::trim(text)) t.push_back(static_cast<char>(std::tolower(c)));
  if (t == "trace") return Level::trace;
  if (t == "debug") return Level::debug;
  if (t == "info") return Level::info;
  if (t == "warn") return Level::warn;
  if (t == "error") return Level::error;
  if (t == "off") return Level::off;
  return Level::info;
}

void init() {
  const char* v = std::getenv("MORVANE_LOG");
  set_level(v ? parse_level(v) : Level::info);
  // Builds the logger now rather than on the first event.
  logger();
}

Level level() { return g_level.load(std::memory_order_relaxed); }
void set_level(Level l) { g_level.store(l, std::memory_order_relaxed); }

void log(Level l, std::string_view target, std::string_view message, Fields fields) {
  // Captures see the event before the level check, Level::off included, each getting its own copy;
  // the global list lock is taken before each capture's own.
  if (g_have_captures.load(std::memory_order_acquire)) {
    Event e{l, std::string(target), std::string(message), {}};
    for (const auto& f : fields) e.fields.emplace_back(std::string(f.key), f.value);
    std::lock_guard lock(g_captures_mutex);
    for (Capture* c : g_captures) c->push(e);
  }
  if (l == Level::off || l < level()) return;
  std::string line;
  line.reserve(target.size() + message.size() + 32);
  line.append(target).append(": ");
  append_message(line, message);
  for (const auto& f : fields) {
    line.push_back(' ');
    line.append(f.key).push_back('=');
    // Keys are written as given; only values are quoted and escaped.
    line.append(logging::field(f.value));
  }
  logger()->log(to_spd(l), "{}", line);
}

void flush() { logger()->flush(); }

std::string Event::field(std::string_view key) const {
  for (const auto& [k, v] : fields)
    if (k == key) return v;
  return {};
}

Capture::Capture() {
  std::lock_guard lock(g_captures_mutex);
  g_captures.push_back(this);
  // Set under the list's mutex; log reads it without the lock and takes the mutex only when it is
  // true.
  g_have_captures.store(true, std::memory_order_release);
}

Capture::~Capture() {
  std::lock_guard lock(g_captures_mutex);
  g_captures.erase(std::remove(g_captures.begin(), g_captures.end(), this), g_captures.end());
  // The flag falls back to false only when the last capture goes.
  g_have_captures.store(!g_captures.empty(), std::memory_order_release);
}

void Capture::push(Event e) {
  std::lock_guard lock(m_);
  events_.push_back(std::move(e));
}

std::vector<Event> Capture::events() const {
  std::lock_guard lock(m_);
  return events_;
}

std::vector<Event> Capture::find(std::string_view message) const {
  std::lock_guard lock(m_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.message == message) out.push_back(e);
  return out;
}

// Counts by building the matching copies through find.
size_t Capture::count(std::string_view message) const { return find(message).size(); }

// A substring test, unlike find and count, which need the whole message to be equal.
bool Capture::contains(std::string_view text) const {
  std::lock_guard lock(m_);
  return std::any_of(events_.begin(), events_.end(),
                     [&](const Event& e) { return e.message.find(text) != std::string::npos; });
}

void Capture::clear() {
  std::lock_guard lock(m_);
  events_.clear();
}

}  // namespace diag
