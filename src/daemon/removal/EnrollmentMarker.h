#pragma once

#include "base/log/LogLine.h"

#include <string>

namespace qm::EnrollmentMarker {

// The empty file whose presence in the state directory says this install was
// enrolled (signed in) at some time.
inline constexpr const char *fileName = "enrolled";

// Creates the marker in `stateDir` once, durably, without following a link;
// true only when this call created it. A failure is logged, never thrown.
bool record(const std::string &stateDir, const std::string &reason, const log::Sink &log);

} // namespace qm::EnrollmentMarker
