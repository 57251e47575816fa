#pragma once

#include "base/json/Json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::LenientJson {

// The largest shared file a reader takes in; the lists it holds run to a few
// hundred thousand names at most.
inline constexpr std::size_t maxFileBytes = 16 * 1024 * 1024;

// Parses bytes that must hold one JSON object; nullopt otherwise.
std::optional<json::Json> parseObject(std::string_view bytes);

// A list of strings: absent or null gives an empty list; any other type, or an
// element that is not a string, throws json::DecodeError.
std::vector<std::string> stringList(const json::Json &object, std::string_view key);

// The two lease keys of the shared files: a value that cannot be decoded is
// taken as absent and never fails the read.
struct Lease {
  std::optional<std::string> bootSessionUUID;
  std::optional<std::uint64_t> untilUptimeNs;
};
Lease lease(const json::Json &object);
void putLease(json::Json &object, const std::optional<std::string> &bootSessionUUID,
              std::optional<std::uint64_t> untilUptimeNs);

} // namespace qm::LenientJson
