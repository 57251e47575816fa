#pragma once

#include "platform/OpenedFiles.h"

#include <map>

namespace qm::platform {

// Files in memory, known by path; a path not listed names nothing.
class FakeOpenedFiles : public OpenedFiles {
public:
  struct File {
    Identity identity;
    std::string bytes;
    bool regular = true;
    // Opening it fails, as a file of another's would.
    bool unopenable = false;
  };
  std::map<std::string, File> files;
  // How many times bytes were compared.
  int comparisons = 0;

  Opened open(const std::string &path) override {
    Opened opened;
    const auto found = files.find(path);
    opened.missing = found == files.end();
    if (!opened.missing && !found->second.unopenable && found->second.regular) {
      opened.regular = found->second.identity;
    }
    return opened;
  }
  std::optional<bool> sameContents(const Opened &a, const Opened &b, off_t size) override {
    ++comparisons;
    const auto *left = bytesOf(a);
    const auto *right = bytesOf(b);
    const auto length = static_cast<std::size_t>(size);
    if (!left || !right || left->size() < length || right->size() < length) {
      return std::nullopt;
    }
    return left->compare(0, length, *right, 0, length) == 0;
  }

private:
  const std::string *bytesOf(const Opened &opened) const {
    for (const auto &[path, file] : files) {
      if (opened.regular && file.identity.device == opened.regular->device &&
          file.identity.inode == opened.regular->inode) {
        return &file.bytes;
      }
    }
    return nullptr;
  }
};

} // namespace qm::platform
