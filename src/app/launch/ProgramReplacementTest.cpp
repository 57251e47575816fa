/*
 * Tests the replacement verdict at three levels: decide() with made-up identities, look() on real
 * files in a temporary folder, and look() over an in-memory fake that counts comparisons. The
 * tables repeat many of the same situations, so a change to the rules usually needs a row in more
 * than one of them. Beyond the verdict, the first and last tests also pin down when the bytes are
 * read.
 */
#include "app/launch/ProgramReplacement.h"

#include "platform/fakes/FakeOpenedFiles.h"
#include "platform/linux/LinuxOpenedFiles.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qm {
namespace {

namespace fs = std::filesystem;
using Verdict = ProgramReplacement::Verdict;
using File = ProgramReplacement::File;

TEST(ProgramReplacementTest, OnlyAnotherProgramAtThePathIsAReplacement) {
  // Device 1, inode 10, 500 bytes; the rows below vary one or more of these against it.
  const File running{1, 10, 500};
  struct Case {
    const char *name;
    std::optional<File> installed;
    std::optional<bool> sameBytes;
    Verdict expected;
    bool nothingInstalled = false;
  };
  // The sameBytes column matters only where the callback is reached. The row for another file
  // system also differs in size (600 against 500), so size settles it before any bytes are asked
  // for.
  const Case cases[] = {
      {"the same file", File{1, 10, 500}, std::nullopt, Verdict::unchanged},
      {"same bytes, another inode", File{1, 11, 500}, true, Verdict::unchanged},
      {"other bytes of one size", File{1, 11, 500}, false, Verdict::replaced},
      {"another size", File{1, 11, 600}, std::nullopt, Verdict::replaced},
      {"another file system", File{2, 10, 600}, std::nullopt, Verdict::replaced},
      {"nothing at the path", std::nullopt, false, Verdict::gone, true},
      {"a file that cannot be opened", std::nullopt, false, Verdict::unknown},
      {"bytes that cannot be read", File{1, 11, 500}, std::nullopt, Verdict::unknown},
  };
  for (const auto &c : cases) {
    // Records whether decide() called back, so a needless read fails the test even when the
    // verdict is right.
    bool asked = false;
    const auto verdict = ProgramReplacement::decide(running, c.installed, c.nothingInstalled, [&] {
      asked = true;
      return c.sameBytes;
    });
    EXPECT_EQ(verdict, c.expected) << c.name;
    // The bytes are read only when nothing cheaper decides.
    EXPECT_EQ(asked, c.installed && c.installed->inode != running.inode &&
                         c.installed->size == running.size)
        << c.name;
  }
  // Without the running file's identity there is nothing to compare with, so even a callback that
  // reports equal bytes cannot make this unchanged.
  EXPECT_EQ(ProgramReplacement::decide(std::nullopt, running, false, [] { return true; }),
            Verdict::unknown);
  // An empty path gives gone only when the running file could be opened; here both are none and
  // the verdict stays unknown.
  EXPECT_EQ(ProgramReplacement::decide(std::nullopt, std::nullopt, true, [] { return true; }),
            Verdict::unknown);
}

// Covers what made-up identities cannot: that links, copies, renames and folders on a real file
// system reach decide() as the intended evidence.
TEST(ProgramReplacementTest, LooksAtTheFilesThemselves) {
  struct Case {
    const char *name;
    std::function<void(const std::string &running, const std::string &installed)> install;
    Verdict expected;
  };
  const auto write = [](const std::string &path, const std::string &bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // look() opens the file.
    std::ofstream(path, std::ios::trunc) << bytes;
  };
  const Case cases[] = {
      {"the same file",
       [](const std::string &running, const std::string &installed) {
         // A hard link shares the inode, so identity alone decides; the copy in the next case has
         // its own inode and needs the bytes compared.
         fs::create_hard_link(running, installed);
       },
       Verdict::unchanged},
      {"a copy of it",
       [](const std::string &running, const std::string &installed) {
         fs::copy_file(running, installed);
       },
       Verdict::unchanged},
      {"other bytes of one size",
       [&](const std::string &, const std::string &installed) { write(installed, "program-B"); },
       Verdict::replaced},
      {"a longer program",
       [&](const std::string &, const std::string &installed) { write(installed, "program-A2"); },
       Verdict::replaced},
      {"nothing installed", [](const std::string &, const std::string &) {}, Verdict::gone},
      // The app's folder moved away while the app runs.
      {"its folder moved away",
       [](const std::string &, const std::string &installed) {
         // Here a folder on the way to the path is missing, not just the file, and that has to
         // count as nothing installed too.
         fs::rename(fs::path(installed).parent_path(),
                    fs::path(installed).parent_path().string() + "-moved");
       },
       Verdict::gone},
      {"a folder in its place",
       [](const std::string &, const std::string &installed) { fs::create_directory(installed); },
       Verdict::unknown},
  };
  for (const auto &c : cases) {
    // A new folder for each case, because every install step works on the same two names.
    const testing::TempDir dir;
    const std::string running = dir / "running";
    const fs::path app = dir / "Corvanta.app";
    fs::create_directory(app);
    const std::string installed = app / "installed";
    // Nine bytes: program-B has the same length and forces a byte comparison, while program-A2 has
    // ten and is settled by size.
    write(running, "program-A");
    c.install(running, installed);
    platform::LinuxOpenedFiles files;
    EXPECT_EQ(ProgramReplacement::look(files, running, installed), c.expected) << c.name;
  }
}

// The look over files in memory: each file is opened once, and its bytes are
// read only when neither identity nor size decides.
TEST(ProgramReplacementTest, ComparesBytesOnlyWhenNothingCheaperDecides) {
  struct Case {
    const char *name;
    std::optional<platform::FakeOpenedFiles::File> installed;
    Verdict expected;
    int comparisons;
  };
  // The size in the identity, 9, matches the length of the text; keep the two in step when adding
  // rows, since decide() goes by the identity's size.
  const platform::FakeOpenedFiles::File running{{1, 10, 9}, "program-A"};
  const Case cases[] = {
      {"the same file", running, Verdict::unchanged, 0},
      {"a copy of it", platform::FakeOpenedFiles::File{{1, 11, 9}, "program-A"}, Verdict::unchanged,
       1},
      {"other bytes of one size", platform::FakeOpenedFiles::File{{1, 11, 9}, "program-B"},
       Verdict::replaced, 1},
      {"a longer program", platform::FakeOpenedFiles::File{{1, 11, 10}, "program-A2"},
       Verdict::replaced, 0},
      {"nothing installed", std::nullopt, Verdict::gone, 0},
      {"a folder in its place", platform::FakeOpenedFiles::File{{1, 12, 0}, "", false},
       Verdict::unknown, 0},
      {"a file that cannot be opened",
       platform::FakeOpenedFiles::File{{1, 11, 9}, "program-A", true, true}, Verdict::unknown, 0},
  };
  for (const auto &c : cases) {
    // A fresh fake for each case, so the comparison count covers one look.
    platform::FakeOpenedFiles files;
    files.files["/running"] = running;
    // With no entry under this name the path counts as missing, which gives gone and not unknown.
    if (c.installed) {
      files.files["/installed"] = *c.installed;
    }
    EXPECT_EQ(ProgramReplacement::look(files, "/running", "/installed"), c.expected) << c.name;
    EXPECT_EQ(files.comparisons, c.comparisons) << c.name;
  }
}

} // namespace
} // namespace qm
