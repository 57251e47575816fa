#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::timefmt {

// Wall-clock instants are seconds since the Unix epoch (UTC), as a double.

// RFC 3339 / ISO 8601 date-time: "2026-01-31T08:15:02Z",
// "2026-01-31T08:15:02.417Z", "2026-01-31T09:15:02+01:00". Only the
// fractional part is optional; nullopt for anything else.
std::optional<double> parseISO8601(std::string_view text);
// The same but the fraction is not allowed, or is required.
std::optional<double> parseISO8601WholeSeconds(std::string_view text);
std::optional<double> parseISO8601Fractional(std::string_view text);

// "2026-01-31T08:15:02Z": UTC, whole seconds (the fraction is dropped).
std::string formatISO8601(double epochSeconds);

// The log stamp "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'" in UTC.
std::string formatLogStamp(std::int64_t epochNanoseconds);
// A wall-clock instant in a log line, in the log stamp's form; "nan" or
// "inf" for a value that names no instant.
std::string formatLogInstant(double epochSeconds);

// RFC 7231 HTTP date "Sun, 06 Nov 1994 08:49:37 GMT"; nullopt when it does not parse.
std::optional<double> parseHTTPDate(std::string_view text);

} // namespace qm::timefmt
