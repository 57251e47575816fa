#pragma once

// Test fake: a secret store kept in one owner-only file, so a "next launch"
// can open the same item again.

#include "base/files/AtomicFile.h"
#include "lock-in/LockInSecretStore.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace qm {

class FakeLockInSecretStore : public LockInSecretStore {
public:
  explicit FakeLockInSecretStore(std::string path) : path_(std::move(path)) {}

  std::optional<std::string> read() override { return files::readFile(path_, 64 * 1024); }

  bool write(std::string_view data) override {
    ++writes;
    if (failWrites) {
      return false;
    }
    return files::atomicWrite(path_, data, 0600).isOk();
  }

  void remove() override {
    ++removes;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

  const std::string &path() const { return path_; }

  bool failWrites = false;
  std::size_t writes = 0;
  std::size_t removes = 0;

private:
  std::string path_;
};

} // namespace qm
