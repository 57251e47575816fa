#pragma once

#include "extension-support/FilterEnforcementState.h"
#include "extension-support/LenientJson.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qm {

// The outcome of reading "filter_state.json"; a reason comes with `untrusted`,
// a state with `ok`.
struct FilterStateRead {
  enum class Kind { ok, untrusted, missing, corrupt };

  Kind kind = Kind::missing;
  std::optional<FilterEnforcementState> state;
  std::string reason;

  bool operator==(const FilterStateRead &) const = default;

  static FilterStateRead ok(FilterEnforcementState state);
  static FilterStateRead untrusted(std::string reason);
  static FilterStateRead missing();
  static FilterStateRead corrupt();
};

// Reads the state the root daemon publishes for the content filter. Anyone
// who could replace that file could switch enforcement off, so only a regular
// file owned by root that no group or other user can write is trusted, and the
// file checked is the file read: it is opened without following a symbolic
// link and checked and read through the one descriptor.
namespace FilterEnforcementReader {

struct Options {
  // The owner the file must have; root in every program, another uid only in
  // tests that cannot create root-owned files.
  std::uint32_t expectedOwnerUid = 0;
  // Larger files are refused before they are read.
  std::size_t maxBytes = LenientJson::maxFileBytes;
};

FilterStateRead read(const std::string &path, const Options &options = {});

// What tells one file apart from another, or from itself after a change:
// a file replaced by rename has a new inode, one written in place a new
// change time.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t changeSeconds = 0;
  std::int64_t changeNanoseconds = 0;

  bool operator==(const FileIdentity &) const = default;
};

// read() for a caller that keeps what it decoded last: the same checks run on
// every call, but when the checked file's identity equals `known` the file is
// neither read nor decoded and `read` is absent. `identity` is set whenever
// the file was opened and checked.
struct IdentifiedRead {
  std::optional<FileIdentity> identity;
  std::optional<FilterStateRead> read;
};
IdentifiedRead readIfChanged(const std::string &path, const std::optional<FileIdentity> &known,
                             const Options &options = {});

// The checks of the path alone (one lstat), for a caller that must not wait
// for a read: the file's identity when it passes them, else the failure.
struct Probe {
  std::optional<FileIdentity> identity;
  std::optional<FilterStateRead> failure;
};
Probe probe(const std::string &path, const Options &options = {});

// The file's bytes, checked and read through one descriptor but not decoded;
// `failure` says why there are none. `identity` is set whenever the file was
// opened and checked.
struct TrustedBytes {
  std::optional<FileIdentity> identity;
  std::optional<FilterStateRead> failure;
  std::string bytes;
};
TrustedBytes readTrustedBytes(const std::string &path, const Options &options = {});

// The first failing check's reason, in this order: "not a regular file
// (symlink/other)", "file not root-owned", "file group/other-writable".
std::optional<std::string> untrustedReason(std::uint16_t fileMode, std::uint32_t fileUID,
                                           std::uint32_t expectedOwnerUid = 0);

} // namespace FilterEnforcementReader
} // namespace qm
