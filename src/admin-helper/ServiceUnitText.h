#pragma once

#include <string>

namespace qm {

// The systemd units the administrator helper writes. Their text is the
// helper's own: nothing of it comes from the caller.
namespace ServiceUnitText {

std::string daemon(const std::string &programPath);
std::string contentFilter(const std::string &programPath);

} // namespace ServiceUnitText

} // namespace qm
