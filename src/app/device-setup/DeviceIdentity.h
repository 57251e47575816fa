#pragma once

#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// What the app tells its web page about this computer: an install
// identifier that survives relaunches (and, through the keyring, a loss of
// the app's preferences), and a readable device name. The identifier is
// random: no machine-wide identifier ever reaches the page.
namespace DeviceIdentity {

inline constexpr const char *kDefaultsKey = "deviceInstallId";
inline constexpr std::size_t kMaxIdLength = 64;

const platform::SecretStore::Item &keyringItem(); // "com.corvanta.mac" / "deviceInstallId"

enum class KeyringWrite { none, update, add };
struct Resolution {
  std::string installId;
  KeyringWrite write = KeyringWrite::none;
  bool operator==(const Resolution &) const = default;
};

// The identifier after the user defaults had none, from what the keyring
// answered; `newId` makes a fresh one.
Resolution resolve(const platform::SecretStore::Read &keyring,
                   const std::function<std::string()> &newId);

// The user defaults' copy first (cut to 64 characters), then the keyring's,
// else a new random UUID; stored back where it was missing. Never empty.
std::string installId(platform::UserDefaults &defaults, platform::SecretStore &keyring,
                      const std::function<std::string()> &newId);
// The same with new identifiers from the system's random source.
std::string installId(platform::UserDefaults &defaults, platform::SecretStore &keyring);

// What the machine says of itself, read from DMI and the processor list.
struct MachineFacts {
  std::string vendor;   // DMI sys_vendor
  std::string product;  // DMI product_name
  std::string cpuModel; // first "model name" of /proc/cpuinfo
};
MachineFacts readMachineFacts(const std::string &sysfsDmi = "/sys/class/dmi/id",
                              const std::string &cpuinfo = "/proc/cpuinfo");

// A Mac's model identifier ("Mac15,3", "MacBookPro18,3") to its marketing name.
std::string macMarketingName(std::string_view model);
// Trimmed, without a leading "Apple "; none when empty.
std::optional<std::string> cpuBrandName(std::string_view brand);
// "MacBook Pro · M3 Pro" on a Mac; elsewhere vendor and product
// ("LENOVO ThinkPad X1 Carbon · Intel(R) Core(TM) i7-1165G7 CPU @ 2.80GHz").
std::string displayName(const MachineFacts &facts);

// displayName of this machine, worked out once per process.
const std::string &deviceDisplayName();

} // namespace DeviceIdentity

} // namespace qm
