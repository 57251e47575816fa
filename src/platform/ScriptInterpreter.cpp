#include "platform/ScriptInterpreter.h"

#include <algorithm>
#include <array>

namespace qm::platform {

bool isScriptInterpreter(std::string_view name) {
  static constexpr std::array<std::string_view, 16> shells = {
      "sh",   "bash", "dash",   "zsh", "ksh", "mksh",  "fish", "perl",
      "ruby", "node", "nodejs", "lua", "php", "tclsh", "wish", "python"};
  if (std::find(shells.begin(), shells.end(), name) != shells.end()) {
    return true;
  }
  // python3, python3.11, perl5.36, lua5.4, ruby3.1 ...
  for (const std::string_view family : {"python", "perl", "lua", "ruby", "php"}) {
    if (name.starts_with(family) && name.size() > family.size() &&
        std::all_of(name.begin() + static_cast<std::ptrdiff_t>(family.size()), name.end(),
                    [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
      return true;
    }
  }
  return false;
}

} // namespace qm::platform
