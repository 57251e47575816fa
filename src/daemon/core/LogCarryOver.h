#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// What a rotation of the daemon's log carries into the new file: the lines
// the daemon wrote as it started and the latest enforcement-health lines. Any
// account can make the daemon write lines (kill lines, refusals), bounded per
// account but not to nothing; rotating them away must never leave a log that
// no longer says how the daemon started or how enforcement stands.
class LogCarryOver {
public:
  // The first lines written after start, up to both bounds.
  static constexpr std::size_t startupLines = 100;
  static constexpr std::size_t startupBytes = 32'768;
  // The newest health lines kept within this many bytes.
  static constexpr std::size_t healthBytes = 16'384;

  // `record`: the stamped line as written to the file, newline included;
  // `text`: the line without its stamp.
  void wrote(std::string_view record, std::string_view text);

  // The records to write at the top of a new file, in the order first
  // written; empty when there is none.
  std::string carried() const;

private:
  std::vector<std::string> startup_;
  std::size_t startupSize_ = 0;
  bool startupClosed_ = false;
  std::deque<std::string> health_;
  std::size_t healthSize_ = 0;
};

} // namespace qm
