#include "daemon/control/RequestLines.h"

#include "daemon/control/DaemonRequest.h"

namespace qm {

std::vector<RequestLines::Item> RequestLines::split(std::string_view bytes) {
  std::vector<Item> items;
  std::size_t from = 0;
  do {
    if (items.size() == maxLines) {
      items.push_back({bytes.substr(from), DaemonReply::tooManyRequests});
      break;
    }
    const auto newline = bytes.find('\n', from);
    const std::size_t end = newline == std::string_view::npos ? bytes.size() : newline + 1;
    // A line with no room for its newline within the bound is no request,
    // and what follows it is no longer known to be the client's next line:
    // the connection ends with this line's error.
    const std::size_t length = (newline == std::string_view::npos ? bytes.size() : newline) - from;
    if (length >= DaemonRequest::maxBytes) {
      items.push_back({bytes.substr(from, end - from), DaemonReply::requestTooLong});
      break;
    }
    items.push_back({bytes.substr(from, end - from), std::nullopt});
    from = end;
  } while (from < bytes.size());
  return items;
}

} // namespace qm
