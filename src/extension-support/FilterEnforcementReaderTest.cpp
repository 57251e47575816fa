/*
 * Runs the reader against real files in a fresh temporary directory, and the mode-and-owner check
 * on its own with made-up values. The fixture writes files with exact permission bits and reads
 * them through options_, whose expected owner is the current user; a test edits options_ to make
 * the owner or size check fail. The identity returned by one readIfChanged call is handed to the
 * next, so the order of write, rename, chmod and read matters there.
 */
#include "extension-support/FilterEnforcementReader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {
namespace {

// Version 1 is the only schema the decoder accepts, and the single metered domain gives a test
// something to tell this content from another file's.
constexpr const char *validState = R"({"schemaVersion":1,"meteredDomains":["m.test"]})";

// Files here belong to whoever runs the test, so the reader is told to expect
// that owner; the owner check itself is covered by naming another uid.
class FilterEnforcementReaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "filterstate-XXXXXX";
    // mkdtemp overwrites the XXXXXX in place, so it needs the string's own writable buffer, and
    // pattern holds the real directory name only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    options_.expectedOwnerUid = ::geteuid();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string put(const std::string &name, const std::string &bytes, mode_t mode = 0644) {
    const auto path = dir_ + "/" + name;
    std::ofstream(path) << bytes;
    // The mode is set by chmod because the umask can strip bits at creation: under 022 a requested
    // 0664 would become 0644 and the group-writable case would test nothing. The temporary stream
    // is closed by the end of the previous statement, so the bytes are on file by now.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  FilterStateRead read(const std::string &path) const {
    return FilterEnforcementReader::read(path, options_);
  }

  std::string dir_;
  FilterEnforcementReader::Options options_;
};

TEST_F(FilterEnforcementReaderTest, ReadsATrustedFile) {
  const auto result = read(put("filter_state.json", validState));
  ASSERT_EQ(result.kind, FilterStateRead::Kind::ok);
  EXPECT_EQ(result.state->meteredDomains, std::vector<std::string>{"m.test"});
  // The JSON has no "enforce" key, so this is the decoder's default of true.
  EXPECT_TRUE(result.state->enforce);
}

TEST_F(FilterEnforcementReaderTest, SkipsTheDecodeOnlyWhileTheFileIsTheSame) {
  const auto path = put("filter_state.json", validState);
  // With no known identity there is nothing to compare, so the file is opened and decoded.
  const auto first = FilterEnforcementReader::readIfChanged(path, std::nullopt, options_);
  ASSERT_TRUE(first.identity && first.read);
  EXPECT_EQ(first.read->kind, FilterStateRead::Kind::ok);

  const auto same = FilterEnforcementReader::readIfChanged(path, first.identity, options_);
  EXPECT_EQ(same.identity, first.identity);
  // The probe's lstat matched the known identity, so the call returned without opening the file;
  // an absent read means "keep what you have".
  EXPECT_FALSE(same.read);

  // A new file renamed over the old one is read again, and so is one whose
  // checks now fail, even with the old identity offered.
  const auto replacement = put("next.json", R"({"schemaVersion":1,"meteredDomains":["n.test"]})");
  // Both files exist at once before the rename, so their inodes differ. Their sizes are equal,
  // since only one letter of the domain changed, and size alone would not reveal the swap.
  ASSERT_EQ(::rename(replacement.c_str(), path.c_str()), 0);
  const auto renamed = FilterEnforcementReader::readIfChanged(path, first.identity, options_);
  ASSERT_TRUE(renamed.read);
  EXPECT_EQ(renamed.read->state->meteredDomains, std::vector<std::string>{"n.test"});
  // The content stays the same, but the probe now fails on the mode and yields no identity. That
  // cannot equal the known one, so the file is opened and refused through its descriptor.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  const auto opened = FilterEnforcementReader::readIfChanged(path, renamed.identity, options_);
  ASSERT_TRUE(opened.read);
  EXPECT_EQ(opened.read->kind, FilterStateRead::Kind::untrusted);
}

TEST_F(FilterEnforcementReaderTest, RefusesFilesThatFailTheChecks) {
  const auto good = put("good.json", validState);
  const auto link = dir_ + "/link.json";
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  const auto danglingLink = dir_ + "/dangling.json";
  // The link itself exists even though its target does not. The open fails, and the lstat that
  // follows sees a link, so the result is untrusted and not missing.
  ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), danglingLink.c_str()), 0);
  const auto fifo = dir_ + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  struct Case {
    const char *name;
    std::string path;
    FilterStateRead expected;
  };
  // The link cases fail at the open and are classified by lstat. The directory and the fifo do
  // open for reading, and are refused by the type check on the descriptor. The last four pass the
  // trust checks and fail in decoding.
  const Case cases[] = {
      {"no such file", dir_ + "/absent.json", FilterStateRead::missing()},
      {"symbolic link to a good file", link,
       FilterStateRead::untrusted("not a regular file (symlink/other)")},
      {"dangling symbolic link", danglingLink,
       FilterStateRead::untrusted("not a regular file (symlink/other)")},
      {"directory", dir_, FilterStateRead::untrusted("not a regular file (symlink/other)")},
      {"fifo", fifo, FilterStateRead::untrusted("not a regular file (symlink/other)")},
      {"group-writable", put("g.json", validState, 0664),
       FilterStateRead::untrusted("file group/other-writable")},
      {"other-writable", put("o.json", validState, 0646),
       FilterStateRead::untrusted("file group/other-writable")},
      {"schema 2", put("v2.json", R"({"schemaVersion":2})"), FilterStateRead::corrupt()},
      {"no schema", put("v0.json", R"({"shouldBlock":true})"), FilterStateRead::corrupt()},
      {"invalid JSON", put("bad.json", "{\"schemaVersion\":1"), FilterStateRead::corrupt()},
      {"empty", put("empty.json", ""), FilterStateRead::corrupt()},
  };
  for (const auto &c : cases) {
    // Whole results are compared, so the reason text has to match as well as the kind.
    EXPECT_EQ(read(c.path), c.expected) << c.name;
  }
}

TEST_F(FilterEnforcementReaderTest, RefusesAFileOfAnotherOwner) {
  const auto path = put("filter_state.json", validState);
  // The file still belongs to the current user, so expecting the next uid fails the owner check.
  // The reason speaks of root whichever uid was expected.
  options_.expectedOwnerUid = ::geteuid() + 1;
  EXPECT_EQ(read(path), FilterStateRead::untrusted("file not root-owned"));
  // A link is reported by its first failing check only.
  const auto link = dir_ + "/link.json";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(read(link), FilterStateRead::untrusted("not a regular file (symlink/other)"));
}

TEST_F(FilterEnforcementReaderTest, RefusesAFileLargerThanTheCap) {
  // 38 bytes before the padding, 200 of padding and 3 after make 241. A cap of 241 admits the
  // file, because only a larger size is refused; a cap of 240 refuses it on the fstat size, before
  // any byte is read.
  const std::string padded =
      R"({"schemaVersion":1,"blockedDomains":[")" + std::string(200, 'a') + R"("]})";
  const auto path = put("filter_state.json", padded);
  options_.maxBytes = padded.size();
  EXPECT_EQ(read(path).kind, FilterStateRead::Kind::ok);
  options_.maxBytes = padded.size() - 1;
  EXPECT_EQ(read(path), FilterStateRead::corrupt());
}

// Leaves out the owner argument, so the default of uid 0 applies. Rows that break two rules pin
// the order: a regular file with mode 0666 and uid 501 is reported for its owner, not for its
// write bits.
TEST(FilterEnforcementReaderReasonTest, ChecksRunInOrder) {
  struct Case {
    std::uint16_t mode;
    std::uint32_t uid;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {S_IFREG | 0644, 0, std::nullopt},
      {S_IFREG | 0600, 0, std::nullopt},
      {S_IFLNK | 0777, 501, "not a regular file (symlink/other)"},
      {S_IFDIR | 0755, 0, "not a regular file (symlink/other)"},
      {S_IFREG | 0644, 501, "file not root-owned"},
      {S_IFREG | 0666, 501, "file not root-owned"},
      {S_IFREG | 0664, 0, "file group/other-writable"},
      {S_IFREG | 0642, 0, "file group/other-writable"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(FilterEnforcementReader::untrustedReason(c.mode, c.uid), c.expected)
        << std::oct << c.mode << " uid " << std::dec << c.uid;
  }
}

} // namespace
} // namespace qm
