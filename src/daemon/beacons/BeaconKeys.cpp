#include "daemon/beacons/BeaconKeys.h"

#include "base/files/AtomicFile.h"
#include "base/files/Descriptor.h"
#include "base/json/Json.h"
#include "daemon/beacons/BeaconVerifier.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::BeaconKeys {

namespace {

// Deployment configuration: the verdict URLs of the built-in beacons and
// their default keys. The default keys are the encodings of the zero and the
// identity points, small-order points that the key check refuses: until a
// deployment configures real keys, every verdict fails its signature check
// and no release can be engaged.
struct Deployment {
  Env env;
  const char *id;
  const char *verdictURL;
  const char *publicKeyBase64;
};

constexpr Deployment kDeployments[] = {
    {Env::production, "cf", "https://beacon.quillmarch.example/v1/verdict",
     "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
    {Env::staging, "cf", "https://beacon.staging.quillmarch.example/v1/verdict",
     "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
};

constexpr std::size_t maxConfigurationBytes = 64 * 1024;

// The key list of a trusted configuration file, or why there is none
// (an empty reason: no file at all).
std::optional<std::vector<std::string>> readKeys(const std::string &path, std::uint32_t ownerUid,
                                                 std::string &reason) {
  const files::Descriptor file(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) {
    reason = errno == ENOENT ? "" : errno == ELOOP ? "a symbolic link" : "cannot be opened";
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    reason = "not a regular file";
    return std::nullopt;
  }
  if (info.st_uid != ownerUid) {
    reason = "not owned by root";
    return std::nullopt;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    reason = "writable by group or others";
    return std::nullopt;
  }
  auto bytes = files::readOpenFile(file.get(), maxConfigurationBytes);
  auto parsed = bytes ? json::parse(*bytes) : std::nullopt;
  if (!parsed) {
    reason = "not JSON";
    return std::nullopt;
  }
  try {
    return json::requireStringList(json::requireObject(*parsed, "configuration"),
                                   "publicKeysBase64");
  } catch (const json::DecodeError &) {
    reason = "no \"publicKeysBase64\" list of strings";
    return std::nullopt;
  }
}

} // namespace

std::vector<BeaconEndpoint> endpoints(Env environment) {
  std::vector<BeaconEndpoint> out;
  for (const auto &d : kDeployments) {
    if (d.env == environment) {
      out.push_back(BeaconEndpoint{d.id, d.verdictURL, {d.publicKeyBase64}});
    }
  }
  return out;
}

std::vector<BeaconEndpoint> withConfiguredKeys(std::vector<BeaconEndpoint> endpoints,
                                               const std::string &path, const log::Sink &log,
                                               std::uint32_t ownerUid) {
  auto say = [&log](const std::string &line) {
    if (log) {
      log(line);
    }
  };
  std::string reason;
  const auto keys = readKeys(path, ownerUid, reason);
  if (keys) {
    for (auto &endpoint : endpoints) {
      endpoint.publicKeysBase64 = *keys;
    }
  } else if (!reason.empty()) {
    say("BEACON: key configuration " + path + " ignored (" + reason + "); using built-in keys");
  }
  for (const auto &endpoint : endpoints) {
    if (!BeaconVerifier::fromBase64Keys(endpoint.publicKeysBase64).trustedKeys.empty()) {
      continue;
    }
    // The built-in keys are placeholders: without a configuration this is
    // how every device starts, not a fault of its own.
    if (keys) {
      say("BEACON: no usable key for the outage beacon " + endpoint.verdictURL + " in " + path +
          ": its verdicts cannot release enforcement");
    } else {
      say("BEACON: no key configured for the outage beacon " + endpoint.verdictURL + " (" + path +
          "): enforcement stays on through a backend outage");
    }
  }
  return endpoints;
}

} // namespace qm::BeaconKeys
