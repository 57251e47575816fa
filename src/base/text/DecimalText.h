#pragma once

#include <string>

namespace qm::text {

// The shortest text that reads back as `finiteValue`, always with a point or
// an exponent ("3.0", not "3"), so that a reader takes it as a fraction and
// never as a whole number. Not for NaN or infinities: callers spell those
// their own way.
std::string shortestDecimal(double finiteValue);

} // namespace qm::text
