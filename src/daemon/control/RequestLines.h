#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace qm {

// The requests in what one connection sent, in order: a client may write
// several lines at once, and each gets its own reply. Pure.
struct RequestLines {
  // Lines answered on one connection; a line beyond them, or one longer
  // than a request may be, is answered with one error, and the rest of the
  // connection goes unread.
  static constexpr std::size_t maxLines = 16;
  // What the server reads of one connection: every line at its largest.
  static constexpr std::size_t maxBytes = maxLines * 4096;

  struct Item {
    // A line with its newline, or what was left after the last newline
    // (which DaemonRequest::parse refuses, saying why).
    std::string_view request;
    // Set for the line past `maxLines` or too long: the error the
    // connection ends with.
    std::optional<const char *> refusal;
  };

  // The items of `bytes`; nothing sent gives one empty request, so even a
  // client that sent nothing hears why it got no answer.
  static std::vector<Item> split(std::string_view bytes);
};

} // namespace qm
