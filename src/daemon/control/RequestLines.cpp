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
    items.push_back({bytes.substr(from, end - from), std::nullopt});
    from = end;
  } while (from < bytes.size());
  return items;
}

} // namespace qm
