/*
 * Finds a lasting identifier for the install and a readable name for the machine. For the
 * identifier, installId asks the user defaults first and reads the keyring only when they hold
 * nothing usable; resolve then picks the identifier and the kind of keyring write without touching
 * either store, and installId carries the writes out. For the name, readMachineFacts gathers raw
 * DMI and processor text, and displayName filters and joins it with the help of macMarketingName
 * and cpuBrandName.
 */
#include "app/device-setup/DeviceIdentity.h"

#include "base/crypto/Random.h"
#include "base/files/AtomicFile.h"
#include "base/text/Utf8.h"

#include <algorithm>
#include <array>
#include <map>
#include <sstream>

namespace qm::DeviceIdentity {

namespace {

using Outcome = platform::SecretStore::Outcome;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isSpace(text.back())) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// The first 64 characters of outside text, made valid UTF-8 first.
std::string cut(std::string_view text) {
  return utf8::prefix(utf8::withReplacements(text), kMaxIdLength);
}

// Values firmware leaves in DMI when the maker filled in nothing.
bool isPlaceholder(const std::string &value) {
  static const std::array<std::string_view, 7> placeholders = {"To Be Filled By O.E.M.",
                                                               "To be filled by O.E.M.",
                                                               "System manufacturer",
                                                               "System Product Name",
                                                               "Default string",
                                                               "Not Specified",
                                                               "None"};
  // The match is exact and case-sensitive, so the two spellings of the O.E.M. text need an entry
  // each.
  return value.empty() ||
         std::find(placeholders.begin(), placeholders.end(), value) != placeholders.end();
}

std::string readSmall(const std::string &path) {
  return trim(files::readFile(path, 4096).value_or(""));
}

} // namespace

const platform::SecretStore::Item &keyringItem() {
  static const platform::SecretStore::Item item{"com.corvanta.mac", kDefaultsKey};
  return item;
}

Resolution resolve(const platform::SecretStore::Read &keyring,
                   const std::function<std::string()> &newId) {
  switch (keyring.outcome) {
  case Outcome::found: {
    std::string id = cut(keyring.secret);
    if (id.empty()) {
      // The item exists but holds nothing usable, so it is overwritten, not added.
      return {newId(), KeyringWrite::update};
    }
    const auto write = id != keyring.secret ? KeyringWrite::update : KeyringWrite::none;
    return {std::move(id), write};
  }
  case Outcome::notFound:
  case Outcome::unavailable:
    // An unavailable keyring is treated like an empty one: the add is still tried, and installId
    // ignores its failure.
    return {newId(), KeyringWrite::add};
  case Outcome::failed:
    break;
  }
  // After a failed read nothing is written, so whatever the keyring holds stays as it is; the new
  // identifier goes into the defaults only.
  return {newId(), KeyringWrite::none};
}

std::string installId(platform::UserDefaults &defaults, platform::SecretStore &keyring,
                      const std::function<std::string()> &newId) {
  // A usable value here ends the search without touching the keyring. An empty one falls through
  // as if it were missing.
  if (const auto stored = defaults.stringValue(kDefaultsKey)) {
    std::string id = cut(*stored);
    if (!id.empty()) {
      if (id != *stored) {
        (void)defaults.set(kDefaultsKey, platform::DefaultsValue::string(id));
      }
      return id;
    }
  }
  const Resolution chosen = resolve(keyring.read(keyringItem()), newId);
  (void)defaults.set(kDefaultsKey, platform::DefaultsValue::string(chosen.installId));
  // A refused keyring write only costs the restore after a loss of preferences.
  if (chosen.write == KeyringWrite::update) {
    (void)keyring.update(keyringItem(), chosen.installId);
  } else if (chosen.write == KeyringWrite::add) {
    (void)keyring.add(keyringItem(), chosen.installId);
  }
  return chosen.installId;
}

std::string installId(platform::UserDefaults &defaults, platform::SecretStore &keyring) {
  return installId(defaults, keyring, crypto::uuidV4);
}

MachineFacts readMachineFacts(const std::string &sysfsDmi, const std::string &cpuinfo) {
  MachineFacts facts{
      readSmall(sysfsDmi + "/sys_vendor"), readSmall(sysfsDmi + "/product_name"), {}};
  std::istringstream lines(files::readFile(cpuinfo, 1 << 20).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    // The key can be padded with a tab before the colon, hence the trim. Only the first colon
    // splits the line, so later ones stay in the value.
    if (colon != std::string::npos && trim(line.substr(0, colon)) == "model name") {
      facts.cpuModel = trim(line.substr(colon + 1));
      break;
    }
  }
  return facts;
}

std::string macMarketingName(std::string_view model) {
  // Drops the part from the comma on: MacBookPro18,3 gives the family MacBookPro18 and then the
  // prefix MacBookPro. Prefixes are matched whole, so the MacBook entry does not catch it.
  const std::string_view family = model.substr(0, model.find(','));
  const auto digit =
      std::find_if(family.begin(), family.end(), [](char c) { return c >= '0' && c <= '9'; });
  const std::string prefix(family.begin(), digit);
  static const std::map<std::string, std::string, std::less<>> byPrefix = {
      {"MacBookPro", "MacBook Pro"},
      {"MacBookAir", "MacBook Air"},
      {"MacBook", "MacBook"},
      {"Macmini", "Mac mini"},
      {"MacPro", "Mac Pro"},
      {"iMac", "iMac"},
      {"iMacPro", "iMac"}};
  if (const auto it = byPrefix.find(prefix); it != byPrefix.end()) {
    return it->second;
  }
  // Identifiers such as Mac15,3 have the bare prefix Mac, which does not tell the product, so the
  // full identifier is looked up. The table is written by name and turned round once, on the first
  // call that gets here.
  static const std::map<std::string, std::string, std::less<>> byModel = [] {
    const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
        {"MacBook Air", {"Mac14,2", "Mac14,15", "Mac15,12", "Mac15,13", "Mac16,12", "Mac16,13"}},
        {"MacBook Pro",
         {"Mac14,5", "Mac14,6", "Mac14,7", "Mac14,9", "Mac14,10", "Mac15,3", "Mac15,6", "Mac15,7",
          "Mac15,8", "Mac15,9", "Mac15,10", "Mac15,11", "Mac16,1", "Mac16,5", "Mac16,6", "Mac16,7",
          "Mac16,8"}},
        {"Mac mini", {"Mac14,3", "Mac14,12", "Mac16,10", "Mac16,11"}},
        {"Mac Studio", {"Mac13,1", "Mac13,2", "Mac14,13", "Mac14,14", "Mac15,14", "Mac16,9"}},
        {"iMac", {"Mac15,4", "Mac15,5", "Mac16,2", "Mac16,3"}},
        {"Mac Pro", {"Mac14,8"}},
    };
    std::map<std::string, std::string, std::less<>> map;
    for (const auto &[name, models] : table) {
      for (const auto &id : models) {
        map.emplace(id, name);
      }
    }
    return map;
  }();
  if (const auto it = byModel.find(model); it != byModel.end()) {
    return it->second;
  }
  // Catches Mac13 models that are not in the table, such as Mac13,4; other unknown models become
  // plain Mac.
  return family == "Mac13" ? "Mac Studio" : "Mac";
}

std::optional<std::string> cpuBrandName(std::string_view brand) {
  std::string trimmed = trim(brand);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  // The text is already trimmed, so a lone "Apple " is now "Apple", does not match and is returned
  // whole. The 6 below is the length of the prefix with its space.
  if (trimmed.starts_with("Apple ")) {
    std::string rest = trim(std::string_view(trimmed).substr(6));
    return rest.empty() ? trimmed : rest;
  }
  return trimmed;
}

std::string displayName(const MachineFacts &facts) {
  const std::string vendor = isPlaceholder(facts.vendor) ? "" : facts.vendor;
  const std::string product = isPlaceholder(facts.product) ? "" : facts.product;
  std::string name;
  if (vendor == "Apple Inc." || vendor == "Apple Computer, Inc.") {
    name = macMarketingName(product);
  } else if (product.empty()) {
    name = vendor.empty() ? "Computer" : vendor;
  } else if (vendor.empty() || product.starts_with(vendor)) {
    // Either there is no vendor to add, or the product already begins with it, as in "Dell Inc.
    // XPS 13", and joining would repeat it.
    name = product;
  } else {
    name = vendor + " " + product;
  }
  name = utf8::withReplacements(name);
  if (const auto brand = cpuBrandName(utf8::withReplacements(facts.cpuModel))) {
    name += " \u00B7 " + *brand;
  }
  return name;
}

const std::string &deviceDisplayName() {
  // The files are read on the first call; threads that arrive during it wait until the name is
  // initialised.
  static const std::string name = displayName(readMachineFacts());
  return name;
}

} // namespace qm::DeviceIdentity
