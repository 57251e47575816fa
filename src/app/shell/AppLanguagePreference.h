#pragma once

#include "platform/UserDefaults.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm {

// The language of the app's own texts, chosen in the web page independently
// of the system language. One user-defaults value; absent means "follow the
// system".
namespace AppLanguagePreference {

inline constexpr const char *kDefaultsKey = "corvantaAppLanguage";

struct FollowSystem {
  bool operator==(const FollowSystem &) const = default;
};
struct Choice {
  std::string code; // one of LocaleResolution::appLanguageChoices()
  bool operator==(const Choice &) const = default;
};
struct Invalid {
  bool operator==(const Invalid &) const = default;
};
using Parsed = std::variant<FollowSystem, Choice, Invalid>;

// The page's "preference" field: "system", or a supported code exactly as
// spelled ("zh-Hans", never "ZH-HANS"); anything else, absent or not text,
// is invalid.
Parsed parse(const std::optional<std::string> &preference);

// Follow the system removes the key, a choice is stored; an invalid value
// changes nothing (and answers ok: the caller logs and ignores it).
Status store(platform::UserDefaults &defaults, const Parsed &parsed);

} // namespace AppLanguagePreference

// The input of every text lookup: the stored app choice when it is a
// supported one, followed by the whole system list as given.
std::vector<std::string> appPreferredLanguages(const platform::UserDefaults &defaults,
                                               const std::vector<std::string> &system);

} // namespace qm
