#pragma once

#include <functional>
#include <string_view>

namespace qm {

// The content filter's log ("com.corvanta.filter", category "data"). Text
// from outside (host and server names) is escaped by the caller.
struct FilterLog {
  enum class Level { info, error };
  std::function<void(Level, std::string_view line)> write;

  void info(std::string_view line) const {
    if (write) {
      write(Level::info, line);
    }
  }
  void error(std::string_view line) const {
    if (write) {
      write(Level::error, line);
    }
  }
};

} // namespace qm
