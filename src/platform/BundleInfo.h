#pragma once

#include "platform/FileSample.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

// Identity of a property-list file as the file system reports it; a file
// replaced or rewritten gets a different stamp.
struct PlistStamp {
  std::int32_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t ctimeNs = 0;
  // Owned by root: only an administrator can have put the file there.
  bool rootOwned = false;
  // The file's owner.
  std::uint32_t owner = 0;

  bool operator==(const PlistStamp &) const = default;
};

// One read of a bundle identifier: the stamps of the file before and after
// reading it, and whether the file system's stamps can prove it unchanged.
struct PlistRead {
  std::optional<std::string> id;
  std::optional<PlistStamp> before;
  std::optional<PlistStamp> after;
  bool stampsTrustworthy = false;
};

// The keys an app bundle is recognised by, each present when it is a string.
struct BundleKeys {
  std::optional<std::string> identifier; // "CFBundleIdentifier"
  std::optional<std::string> executable; // "CFBundleExecutable"

  bool operator==(const BundleKeys &) const = default;
};

// A desktop entry that runs a program, and whose processes it speaks for: a
// user's own files (an entry in their home or of their own, a launcher script
// of theirs on the way) name only that user's processes; an entry root
// installed names everyone's.
struct DesktopEntryRef {
  std::string id;
  // nullopt: every user's.
  std::optional<std::uint32_t> user;

  bool operator==(const DesktopEntryRef &) const = default;
};

// A program whose content is a desktop entry's app, and whose processes that
// content speaks for (nullopt: everyone's).
struct EntryProgram {
  std::string path;
  std::optional<std::uint32_t> user;

  bool operator==(const EntryProgram &) const = default;
};

// What the file system and the desktop say about the apps that executables
// belong to. Paths are raw bytes.
class BundleInfo {
public:
  virtual ~BundleInfo() = default;

  // Follows links.
  virtual bool isDirectory(const std::string &path) const = 0;
  // The stamp of a regular file (links followed); nullopt otherwise.
  virtual std::optional<PlistStamp> regularFileStamp(const std::string &path) const = 0;
  // The bundle identifier in the property list at `path` (never following a
  // final link, never blocking on a FIFO or device, bounded in size).
  virtual PlistRead readBundleIdentifier(const std::string &path) const = 0;
  // The bundle keys of property-list bytes (any format); nullopt when the
  // bytes are not a property list whose root is a dictionary.
  virtual std::optional<BundleKeys> bundleKeysIn(std::string_view plistBytes) const = 0;
  // The identifier the desktop knows the process's app by, when it has one.
  virtual std::optional<std::string> desktopAppId(std::int32_t pid) const = 0;

  // The ".app" folders directly inside `directory`, as paths.
  virtual std::vector<std::string> appFoldersIn(const std::string &directory) const {
    (void)directory;
    return {};
  }
  // The name the desktop shows for the app it knows by `desktopAppId` (the
  // name in its desktop entry), when it has one.
  virtual std::optional<std::string> desktopEntryName(const std::string &desktopAppId) const {
    (void)desktopAppId;
    return std::nullopt;
  }
  // The desktop entries that run the program at `path` (a path as the kernel
  // names a running program: links resolved), directly or through the
  // launcher scripts they name, each with the user it speaks for.
  virtual std::vector<DesktopEntryRef> desktopEntriesRunning(const std::string &path) const {
    (void)path;
    return {};
  }
  // Reads what changed in the desktop entries, within a bounded share of
  // work; called after a scan's decisions, so that reading them never holds
  // one up. Lookups meanwhile answer from what was read before.
  virtual void refreshDesktopEntries() const {}
  // The regular files directly inside `directory` (links followed), as paths.
  virtual std::vector<std::string> regularFilesIn(const std::string &directory) const {
    (void)directory;
    return {};
  }
  // The lower-case hexadecimal SHA-256 of the file at `path`, read only when
  // it still has `expected` as its stamp before and after; nullopt otherwise.
  virtual std::optional<std::string> contentSha256(const std::string &path,
                                                   const PlistStamp &expected) const {
    (void)path;
    (void)expected;
    return std::nullopt;
  }
  // The same read once for the file's digest and what `shapeRead` reads of
  // its bytes at the offsets it asks for (its segments' bytes and every
  // loaded page's hash: ContentShape); the default knows the digest only.
  virtual std::optional<ContentShape> contentShape(const std::string &path,
                                                   const PlistStamp &expected,
                                                   const ShapeRead &shapeRead) const {
    (void)shapeRead;
    auto digest = contentSha256(path, expected);
    if (!digest) {
      return std::nullopt;
    }
    return ContentShape{std::move(*digest)};
  }
  // The lower-case hexadecimal SHA-256 of the first `length` bytes of the
  // file at `path`, for each of `lengths` no longer than it, read once and
  // only while it still has `expected` as its stamp before and after; empty
  // otherwise.
  virtual std::map<std::int64_t, std::string>
  prefixSha256s(const std::string &path, const PlistStamp &expected,
                const std::vector<std::int64_t> &lengths) const {
    (void)path;
    (void)expected;
    (void)lengths;
    return {};
  }
  // The programs (links resolved) the entry of `desktopAppId` runs.
  virtual std::vector<EntryProgram> programsOfDesktopEntry(const std::string &desktopAppId) const {
    (void)desktopAppId;
    return {};
  }
};

} // namespace qm::platform
