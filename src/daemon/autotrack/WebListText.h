#pragma once

#include <string>
#include <vector>

namespace qm {

// A list of outside texts (session ids, domains) as the web lane's log lines
// print it: ["a", "b"], each element escaped for one log line.
std::string webListText(const std::vector<std::string> &items);

} // namespace qm
