/*
 * Joins the quoted items with commas; an empty list gives [].
 */
#include "daemon/autotrack/WebListText.h"

#include "base/log/LogLine.h"

namespace qm {

std::string webListText(const std::vector<std::string> &items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    text += (i == 0 ? "\"" : ", \"") + log::escapeOutside(items[i]) + "\"";
  }
  return text + "]";
}

} // namespace qm
