#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace qm {

// "removal-never-commit.json" in the state directory: the action ids this
// installation hands over and never commits. It only grows, and it is on
// disk before any of those ids is acknowledged or its handover deleted.
namespace RemovalNeverCommit {

constexpr int kVersion = 1;

std::string path(const std::string &stateDir);

// The ids on record; nothing when the record exists but cannot be read or
// is not a version 1 record. A missing record holds no id.
std::optional<std::set<std::int64_t>> load(const std::string &stateDir);

// Adds the ids durably (the folder is flushed too). True when the record
// now holds exactly what it held plus `ids`; an unreadable record is never
// rewritten.
bool add(const std::set<std::int64_t> &ids, const std::string &stateDir);

} // namespace RemovalNeverCommit
} // namespace qm
