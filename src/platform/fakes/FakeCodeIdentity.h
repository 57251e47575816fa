/*
 * Stands in for the check of a process's code identity, with a table from pid to identifier in
 * place of real signatures. Requirement texts still go through the real CodeRequirement parser and
 * matcher, so a test exercises those as well. One mutex guards the tables and the counter.
 */
#pragma once

#include "platform/CodeIdentity.h"

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace qm::platform {

// Processes and the identifiers their programs carry; any other pid has none.
// Counts the checks, so tests can show a check was or was not needed.
class FakeCodeIdentity : public CodeIdentity {
public:
  void setIdentifier(int pid, std::string identifier) {
    std::lock_guard lock(mutex_);
    identifiers_[pid] = std::move(identifier);
  }

  bool satisfies(int pid, std::string_view text) const override {
    std::lock_guard lock(mutex_);
    // Counted first, so a text that does not parse or an unknown pid still counts as a check,
    // though the answer is false. The other queries are not counted.
    ++checks_;
    const auto requirement = CodeRequirement::parse(text);
    const auto found = identifiers_.find(pid);
    return requirement && found != identifiers_.end() && requirement->isMetBy(found->second);
  }

  std::optional<std::string> signingIdentifier(int pid) const override {
    std::lock_guard lock(mutex_);
    const auto found = identifiers_.find(pid);
    return found == identifiers_.end() ? std::nullopt : std::optional(found->second);
  }

  void setAdministratorInstalled(int pid) {
    std::lock_guard lock(mutex_);
    administratorInstalled_.insert(pid);
  }

  // A pid with an identifier counts as administrator-installed too; setAdministratorInstalled is
  // for programs that carry none.
  bool runsAdministratorInstalledProgram(int pid) const override {
    std::lock_guard lock(mutex_);
    return administratorInstalled_.contains(pid) || identifiers_.contains(pid);
  }

  int checks() const {
    std::lock_guard lock(mutex_);
    return checks_;
  }

private:
  mutable std::mutex mutex_;
  std::map<int, std::string> identifiers_;
  std::set<int> administratorInstalled_;
  mutable int checks_ = 0;
};

} // namespace qm::platform
