#pragma once

#include "app/notifications/MacAppStrings.h"
#include "app/setup/OffNoticeTracker.h"

#include <string>
#include <utility>

namespace qm {

// Grace: the streak still lets the user undo the switch-off, and the notice
// says they have one minute to.
enum class SwitchedOffNoticeVariant { grace, plain };

// (title, body) of a component's switched-off notice.
std::pair<std::string, std::string> switchedOffNoticeText(OffNoticeComponent component,
                                                          SwitchedOffNoticeVariant variant,
                                                          MacAppStrings::Locale locale);

} // namespace qm
