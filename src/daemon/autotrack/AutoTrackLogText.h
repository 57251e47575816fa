#pragma once

#include <string>
#include <vector>

namespace qm::AutoTrackLogText {

// `["a", "b"]`: each item in double quotes, outside text escaped.
std::string quotedList(const std::vector<std::string> &items);

} // namespace qm::AutoTrackLogText
