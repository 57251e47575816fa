#pragma once

#include "base/json/Json.h"

#include <optional>
#include <string_view>

namespace qm::statefile {

// Dates in the daemon's state file are wall-clock seconds since the Unix epoch,
// written as RFC 3339 text in UTC with whole seconds ("2025-03-01T09:30:00Z").
// A fraction of a second is dropped on writing and refused on reading, so a
// file written by one daemon version is read back field for field.

json::Json dateToJson(double epochSeconds);

// Strict readers in the manner of base/json: DecodeError on a missing or null
// required key, a non-text value or text in any other date form.
double requireDate(const json::Json &object, std::string_view key);
std::optional<double> optionalDate(const json::Json &object, std::string_view key);
// One date value (not a member), e.g. an element of a map of dates.
double dateFromJson(const json::Json &value, std::string_view what);

} // namespace qm::statefile
