/*
 * Converts the witness record to and from JSON and answers questions about its high-water marks
 * and last success. Marks from the older layout are assigned to an environment when they are asked
 * for, without changing the record. Decoding is strict about types, so a damaged record raises an
 * error instead of yielding partial facts.
 */
#include "daemon/beacons/BeaconWitnessRecord.h"

namespace qm {

namespace {

// One mark that is not a whole number rejects the whole record; dropping it alone would forget a
// sequence already accepted.
BeaconWitnessRecord::HighWater decodeMarks(const json::Json &value, std::string_view what) {
  json::requireObject(value, what);
  BeaconWitnessRecord::HighWater marks;
  for (const auto &[beacon, mark] : value.items()) {
    auto number = json::asInt64(mark);
    if (!number) {
      throw json::DecodeError(std::string(what) + ": expected whole numbers");
    }
    marks[beacon] = *number;
  }
  return marks;
}

} // namespace

std::map<std::string, BeaconWitnessRecord::HighWater>
BeaconWitnessRecord::migratedHighWaterByEnv(const std::string &provenanceEnv) const {
  // A map that is present wins even when empty, so old marks cannot come back after migration.
  if (highWaterByEnv) {
    return *highWaterByEnv;
  }
  if (legacyHighWater && !legacyHighWater->empty()) {
    return {{provenanceEnv, *legacyHighWater}};
  }
  return {};
}

BeaconWitnessRecord::HighWater
BeaconWitnessRecord::highWaterSlice(const std::string &env,
                                    const std::string &provenanceEnv) const {
  auto all = migratedHighWaterByEnv(provenanceEnv);
  auto found = all.find(env);
  // Moving is fine because all is a local copy. An unknown environment gives an empty slice.
  return found == all.end() ? HighWater{} : std::move(found->second);
}

std::optional<double>
BeaconWitnessRecord::lastSuccess(const std::optional<std::string> &currentBootId,
                                 const std::string &currentEnv) const {
  // The explicit test of currentBootId matters: two absent ids would compare equal. Store seconds
  // restart at boot, so a stamp from another boot cannot be compared.
  if (scopeEnv == currentEnv && base == clockBase && currentBootId &&
      lastSuccessBootId == currentBootId) {
    return lastSuccessStoreMono;
  }
  return std::nullopt;
}

json::Json BeaconWitnessRecord::toJson() const {
  json::Json out = json::Json::object();
  out["generation"] = generation;
  // Tests presence, not value, so an origin of 0.0 is still written.
  auto put = [&out](const char *key, const auto &value) {
    if (value) {
      out[key] = *value;
    }
  };
  put("bootId", bootId);
  put("k2OriginMono", k2OriginMono);
  put("highWater", legacyHighWater);
  put("highWaterByEnv", highWaterByEnv);
  put("lastSuccessBootId", lastSuccessBootId);
  put("lastSuccessStoreMono", lastSuccessStoreMono);
  put("base", base);
  put("scopeEnv", scopeEnv);
  return out;
}

BeaconWitnessRecord BeaconWitnessRecord::fromJson(const json::Json &value) {
  json::requireObject(value, "witness record");
  BeaconWitnessRecord record;
  record.generation = json::requireInt64(value, "generation");
  record.bootId = json::optionalString(value, "bootId");
  record.k2OriginMono = json::optionalDouble(value, "k2OriginMono");
  if (const auto *legacy = json::optionalMember(value, "highWater")) {
    record.legacyHighWater = decodeMarks(*legacy, "highWater");
  }
  if (const auto *byEnv = json::optionalMember(value, "highWaterByEnv")) {
    json::requireObject(*byEnv, "highWaterByEnv");
    // Created before the loop so that an empty object stays distinct from an absent one, which
    // migratedHighWaterByEnv relies on.
    record.highWaterByEnv.emplace();
    for (const auto &[env, marks] : byEnv->items()) {
      (*record.highWaterByEnv)[env] = decodeMarks(marks, "highWaterByEnv");
    }
  }
  record.lastSuccessBootId = json::optionalString(value, "lastSuccessBootId");
  record.lastSuccessStoreMono = json::optionalDouble(value, "lastSuccessStoreMono");
  record.base = json::optionalString(value, "base");
  record.scopeEnv = json::optionalString(value, "scopeEnv");
  return record;
}

} // namespace qm
