// The diagnostic log: one human-readable line per event on standard output,
// "time LEVEL target: message key=value ...", filtered by the MORVANE_LOG variable.
#pragma once

#include <fmt/format.h>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace diag {

enum class Level { trace, debug, info, warn, error, off };

// One structured field of an event.
struct Field {
  std::string_view key;
  std::string value;
  Field(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  template <class T>
    requires std::is_arithmetic_v<T>
  Field(std::string_view k, T v) : key(k), value(fmt::to_string(v)) {}
};
using Fields = std::initializer_list<Field>;

// Installs the process-wide log writing to standard output; the level comes from MORVANE_LOG
// (trace, debug, info, warn, error, off; unset or anything else: info). Safe to call again.
void init();

// Parses a MORVANE_LOG value, ignoring case and surrounding blanks; info for anything else.
Level parse_level(std::string_view text);

// The level currently in force.
Level level();
void set_level(Level l);

// Writes one event from `target` (e.g. "morvane::config") when `l` passes the filter.
void log(Level l, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view t, std::string_view m, Fields f = {}) { log(Level::trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, Fields f = {}) { log(Level::debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, Fields f = {}) { log(Level::info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, Fields f = {}) { log(Level::warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, Fields f = {}) { log(Level::error, t, m, f); }

// Flushes standard output.
void flush();

// A recorded event, as a test sees it.
struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  // The value of field `key`, or "" when absent.
  std::string field(std::string_view key) const;
};

// Records every event logged while it lives (whatever the level filter), for tests.
// Not copyable. Several captures may be alive at once; each sees every event.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  // Events whose message equals `message` exactly.
  std::vector<Event> find(std::string_view message) const;
  // How many events have this exact message.
  size_t count(std::string_view message) const;
  // True when some event's message contains `text`.
  bool contains(std::string_view text) const;
  void clear();

  void push(Event e);

 private:
  mutable std::mutex m_;
  std::vector<Event> events_;
};

}  // namespace diag
