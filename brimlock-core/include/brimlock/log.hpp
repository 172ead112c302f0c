#pragma once
// Diagnostic logging facade. Events carry a level, a target, a message and
// named fields. No sink is installed by default, so events are discarded;
// tests (and a future log file) may install one.
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace brimlock::log {

enum class Level { debug, info, warn };

struct Field {
  std::string name;
  std::string value;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

using Sink = std::function<void(const Event&)>;

// Installs (or, with an empty sink, removes) the process-wide sink.
void set_sink(Sink sink);
bool enabled();
void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields = {});

inline void debug(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  if (enabled()) emit(Level::debug, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  if (enabled()) emit(Level::info, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  if (enabled()) emit(Level::warn, target, message, std::move(fields));
}

}  // namespace brimlock::log
