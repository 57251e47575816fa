#include "platform/linux/FileDigest.h"

#include "base/crypto/Sha256.h"
#include "base/files/Descriptor.h"
#include "support/HoledFile.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

class FileDigestTest : public ::testing::Test {
protected:
  void SetUp() override { fs::create_directories(folder); }
  void TearDown() override { fs::remove_all(folder); }

  // Writes `bytes` at `name`, leaving holes where `holes` says (start, end).
  fs::path write(const std::string &name, const std::string &bytes,
                 const std::vector<std::pair<std::size_t, std::size_t>> &holes = {}) {
    const fs::path path = folder / name;
    EXPECT_TRUE(testing::writeWithHoles(path, bytes, holes)) << path;
    return path;
  }

  template <class Read> auto readOpen(const fs::path &path, const Read &read) {
    return testing::readThroughDescriptor(path, read);
  }

  const fs::path folder = fs::temp_directory_path() / ("qm-digest-" + std::to_string(::getpid()));
};

// A file's first bytes are hashed as far as each length asked, in one read
// from its start, past a buffer's length too; a length the file does not
// reach gives nothing.
TEST_F(FileDigestTest, ItsFirstBytesAreHashedToEachLengthAsked) {
  std::string bytes(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    bytes[at] = static_cast<char>(at * 7 % 251);
  }
  const fs::path path = write("script", bytes);
  const std::vector<std::int64_t> lengths = {
      1, 4096, 1024 * 1024 + 1, std::ssize(bytes), std::ssize(bytes) + 1, 0};
  const auto digests = readOpen(path, [&](int fd) { return prefixSha256sOfOpenFile(fd, lengths); });
  ASSERT_TRUE(digests);
  EXPECT_EQ(digests->size(), 4u);
  for (const std::int64_t length :
       {std::int64_t{1}, std::int64_t{4096}, std::int64_t{1024 * 1024 + 1}, std::ssize(bytes)}) {
    EXPECT_EQ(digests->at(length), crypto::sha256Hex(std::string_view(bytes).substr(
                                       0, static_cast<std::size_t>(length))))
        << length;
  }
}

} // namespace
} // namespace qm::platform
