/*
 * Moves values between JSON objects and the C++ types used for the shared files, with a strictness
 * that depends on the member. parseObject reports bad input by nullopt and stringList by an
 * exception, while lease looks up its two fields separately, so one unusable value does not cost
 * the other.
 */
#include "extension-support/LenientJson.h"

namespace qm::LenientJson {

std::optional<json::Json> parseObject(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value || !value->is_object()) {
    return std::nullopt;
  }
  return value;
}

std::vector<std::string> stringList(const json::Json &object, std::string_view key) {
  std::vector<std::string> list;
  const json::Json *member = json::optionalMember(object, key);
  if (member == nullptr) {
    return list;
  }
  if (!member->is_array()) {
    throw json::DecodeError(std::string(key) + " is not an array");
  }
  list.reserve(member->size());
  for (const auto &element : *member) {
    if (!element.is_string()) {
      throw json::DecodeError(std::string(key) + " holds a non-string element");
    }
    list.push_back(element.get<std::string>());
  }
  return list;
}

Lease lease(const json::Json &object) {
  return Lease{json::lenientString(object, "leaseBootSessionUUID"),
               json::lenientUInt64(object, "leaseUntilUptimeNs")};
}

// An absent argument leaves its key untouched, neither erased nor set to null, so a value already
// in the object stays.
void putLease(json::Json &object, const std::optional<std::string> &bootSessionUUID,
              std::optional<std::uint64_t> untilUptimeNs) {
  if (bootSessionUUID) {
    object["leaseBootSessionUUID"] = *bootSessionUUID;
  }
  if (untilUptimeNs) {
    object["leaseUntilUptimeNs"] = *untilUptimeNs;
  }
}

} // namespace qm::LenientJson
