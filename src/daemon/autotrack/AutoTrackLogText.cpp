/*
 * Renders strings as one bracketed, comma-separated list for log lines, keeping their order; an
 * empty vector gives `[]`.
 */
#include "daemon/autotrack/AutoTrackLogText.h"

#include "base/log/LogLine.h"

namespace qm::AutoTrackLogText {

std::string quotedList(const std::vector<std::string> &items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      text += ", ";
    }
    text += "\"" + log::escapeOutside(items[i]) + "\"";
  }
  return text + "]";
}

} // namespace qm::AutoTrackLogText
