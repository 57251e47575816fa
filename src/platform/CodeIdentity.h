#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::platform {

// The code identity of a running process: whether its program satisfies a
// code requirement (a text naming an identifier and, optionally, the team or
// vendor that must have signed it), and the identifier it is signed with.
// Every failure to establish an identity answers "not satisfied" / absent.
class CodeIdentity {
public:
  virtual ~CodeIdentity() = default;
  virtual bool satisfies(int pid, std::string_view requirement) const = 0;
  virtual std::optional<std::string> signingIdentifier(int pid) const = 0;
  // Whether the program `pid` runs was put where it lies by the platform's
  // administrator: no user could have written the file or its folders.
  virtual bool runsAdministratorInstalledProgram(int pid) const = 0;
};

// The parts of a requirement text an identity check uses:
//   [identifier "ID" and] [anchor apple [generic] and]
//   [certificate leaf[subject.OU] = "TEAM"]
// with at least an identifier or a team; `identifier` is empty when only a
// team is named.
struct CodeRequirement {
  std::string identifier;
  std::optional<std::string> team;
  bool platformVendor = false;

  bool operator==(const CodeRequirement &) const = default;

  // Whether a program signed as `signingIdentifier` meets it: a team is only
  // ever the system's own ("com.corvanta." identifiers); a team-only
  // requirement is met by any of them.
  bool isMetBy(std::string_view signingIdentifier) const;

  // Absent for a text this reader does not understand; such a requirement is
  // never satisfied.
  static std::optional<CodeRequirement> parse(std::string_view text);
};

} // namespace qm::platform
