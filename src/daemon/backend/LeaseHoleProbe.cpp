/*
 * Turns the lease left by the previous run into one start-up finding. read classifies the file as
 * missing, unreadable or a lease, and derive compares that lease with the current boot and process
 * start. Both only return values, so read has to run before the file is written again.
 */
#include "daemon/backend/LeaseHoleProbe.h"

#include "base/files/AtomicFile.h"
#include "base/json/Json.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace qm::LeaseHoleProbe {

namespace {

std::optional<Lease> decode(const json::Json &object) {
  try {
    // An absent version compares unequal to 1 and is rejected too.
    if (!object.is_object() || json::optionalInt64(object, "schemaVersion") != 1) {
      return std::nullopt;
    }
    Lease lease;
    lease.bootSessionUUID = json::optionalString(object, "leaseBootSessionUUID");
    lease.untilUptimeNs = json::optionalUInt64(object, "leaseUntilUptimeNs");
    lease.writtenContinuousNs = json::optionalUInt64(object, "leaseWrittenContinuousNs");
    lease.processStartContinuousNs = json::optionalUInt64(object, "leaseProcessStartContinuousNs");
    return lease;
  } catch (const json::DecodeError &) {
    return std::nullopt;
  }
}

} // namespace

Read read(const std::string &stateDir) {
  const std::string path = stateDir + "/" + fileName;
  struct stat info {};
  // lstat does not follow links, so a dangling link is not taken for a missing file; it goes on to
  // readFile, which refuses links.
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
    return Read::missing();
  }
  const std::optional<std::string> text = files::readFile(path, maxFileBytes, files::Links::refuse);
  if (!text) {
    return Read::unreadable();
  }
  const std::optional<json::Json> parsed = json::parse(*text);
  if (!parsed) {
    return Read::unreadable();
  }
  std::optional<Lease> lease = decode(*parsed);
  return lease ? Read::ofLease(std::move(*lease)) : Read::unreadable();
}

Finding derive(const Read &previous, const std::optional<std::string> &currentBoot,
               const LockInClock::ProcessStart &processStart) {
  if (previous.kind != Read::Kind::lease) {
    return Finding::leaseMissing();
  }
  const Lease &lease = previous.lease;
  // A deadline equal to the start leaves no gap. Rejecting it and later ones also keeps the
  // unsigned subtraction below from wrapping.
  if (!currentBoot || !lease.bootSessionUUID || *lease.bootSessionUUID != *currentBoot ||
      !lease.untilUptimeNs || *lease.untilUptimeNs >= processStart.uptimeNs) {
    return Finding::none();
  }
  const std::uint64_t until = *lease.untilUptimeNs;
  // The continuous clock starts at boot, so no hole reaches back before it.
  const std::uint64_t gap = std::min(processStart.continuousNs, processStart.uptimeNs - until);
  // With a start at 7200 s continuous and 5000 s uptime, a deadline of 1400 s gives a gap of 3600
  // s and a hole from 3600 s to 7200 s.
  return Finding::hole(processStart.continuousNs - gap, processStart.continuousNs, until);
}

} // namespace qm::LeaseHoleProbe
