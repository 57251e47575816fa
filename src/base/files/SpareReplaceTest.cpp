#include "base/files/SpareReplace.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qm::files {
namespace {

class SpareReplaceTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/qm-spare-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    live_ = dir_ + "/state.json";
  }
  void TearDown() override {
    for (const auto &name : entries()) {
      ::unlink((dir_ + "/" + name).c_str());
    }
    ::rmdir(dir_.c_str());
  }

  std::set<std::string> entries() const {
    std::set<std::string> names;
    DIR *handle = ::opendir(dir_.c_str());
    while (const dirent *entry = ::readdir(handle)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") {
        names.insert(name);
      }
    }
    ::closedir(handle);
    return names;
  }

  static std::string read(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static ino_t inodeOf(const std::string &path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  }

  static Producer text(std::string bytes) {
    return [bytes = std::move(bytes)](const WriteRun &write) { write(bytes); };
  }

  std::string dir_;
  std::string live_;
};

// Once the first write has placed the file and made its spare, every later
// write turns over the same two inodes: a renewal needs no new one.
TEST_F(SpareReplaceTest, RenewalsTurnOverTheSameTwoInodes) {
  ASSERT_TRUE(replaceThroughSpare(live_, text("first"), 0640));
  const std::set<std::string> expected{"state.json", ".state.json.spare"};
  EXPECT_EQ(entries(), expected);
  const std::set<ino_t> kept{inodeOf(live_), inodeOf(spareOf(live_))};
  ASSERT_EQ(kept.size(), 2u);
  for (int round = 0; round < 5; ++round) {
    const std::string bytes = "round " + std::to_string(round) + std::string(round * 100, 'x');
    ASSERT_TRUE(replaceThroughSpare(live_, text(bytes), 0640));
    EXPECT_EQ(read(live_), bytes);
    EXPECT_EQ((std::set<ino_t>{inodeOf(live_), inodeOf(spareOf(live_))}), kept);
    EXPECT_EQ(entries(), expected);
  }
  struct stat info {};
  ASSERT_EQ(::stat(live_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// Only a plain file in the live file's place is swapped out to become the
// spare: a link or a FIFO there is renamed over, never kept under the
// spare's name for the next write to open, and what a link names is left as
// it was.
TEST_F(SpareReplaceTest, OnlyAPlainFileInTheFilesPlaceBecomesTheSpare) {
  const std::string elsewhere = dir_ + "/elsewhere";
  struct Case {
    const char *name;
    std::function<int()> plant;
  };
  const Case cases[] = {
      {"a link", [&] { return ::symlink(elsewhere.c_str(), live_.c_str()); }},
      {"a FIFO", [&] { return ::mkfifo(live_.c_str(), 0600); }},
  };
  for (const auto &c : cases) {
    for (const auto &name : entries()) {
      ::unlink((dir_ + "/" + name).c_str());
    }
    std::ofstream(elsewhere) << "kept";
    ASSERT_EQ(c.plant(), 0) << c.name;
    ASSERT_TRUE(replaceThroughSpare(live_, text("written"), 0600)) << c.name;
    struct stat live {};
    ASSERT_EQ(::lstat(live_.c_str(), &live), 0) << c.name;
    EXPECT_TRUE(S_ISREG(live.st_mode)) << c.name;
    EXPECT_EQ(read(live_), "written") << c.name;
    struct stat spare {};
    ASSERT_EQ(::lstat(spareOf(live_).c_str(), &spare), 0) << c.name;
    EXPECT_TRUE(S_ISREG(spare.st_mode)) << c.name;
    EXPECT_EQ(read(elsewhere), "kept") << c.name;
  }
}

// A write the producer gives up on or the disk refuses leaves the live file
// as it was, whole, and the spare still there for the next write.
TEST_F(SpareReplaceTest, ARefusedWriteKeepsTheLiveFileWhole) {
  struct Case {
    const char *name;
    std::function<Status()> write;
  };
  const std::string big(64 * 1024, 'b');
  const std::vector<Case> cases = {
      {"producer throws halfway",
       [&] {
         try {
           return replaceThroughSpare(
               live_,
               [](const WriteRun &write) {
                 write("{\"half");
                 throw std::runtime_error("made halfway");
               },
               0644);
         } catch (const std::runtime_error &) {
           return Status::error("thrown");
         }
       }},
      {"the disk refuses the bytes",
       [&] {
         // A file size limit makes write() fail as a full disk does.
         const auto previous = std::signal(SIGXFSZ, SIG_IGN);
         rlimit saved{};
         ::getrlimit(RLIMIT_FSIZE, &saved);
         rlimit small = saved;
         small.rlim_cur = 4096;
         ::setrlimit(RLIMIT_FSIZE, &small);
         Status result = replaceThroughSpare(live_, text(big), 0644);
         ::setrlimit(RLIMIT_FSIZE, &saved);
         std::signal(SIGXFSZ, previous);
         return result;
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(replaceThroughSpare(live_, text("{\"whole\":true}"), 0644));
    EXPECT_FALSE(c.write());
    EXPECT_EQ(read(live_), "{\"whole\":true}");
    EXPECT_EQ(entries(), (std::set<std::string>{"state.json", ".state.json.spare"}));
    EXPECT_EQ(read(spareOf(live_)), "") << "the spare keeps no half text";
    ASSERT_TRUE(replaceThroughSpare(live_, text("next"), 0644));
    EXPECT_EQ(read(live_), "next");
  }
}

// A writer that dies halfway leaves the live file whole; the next writer
// reuses the spare it left.
TEST_F(SpareReplaceTest, AWriterDyingHalfwayLeavesNothingPartial) {
  ASSERT_TRUE(replaceThroughSpare(live_, text("{\"before\":1}"), 0644));
  const ino_t spare = inodeOf(spareOf(live_));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)replaceThroughSpare(
        live_, [](const WriteRun &write) { write("{\"aft"), ::_exit(9); }, 0644);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 9);
  EXPECT_EQ(read(live_), "{\"before\":1}");
  EXPECT_EQ(entries(), (std::set<std::string>{"state.json", ".state.json.spare"}));
  ASSERT_TRUE(replaceThroughSpare(live_, text("{\"after\":1}"), 0644));
  EXPECT_EQ(read(live_), "{\"after\":1}");
  EXPECT_EQ(inodeOf(live_), spare);
}

// Writers of one path take turns on the spare: none writes into the file a
// reader sees, and the last write lands whole.
TEST_F(SpareReplaceTest, ConcurrentWritersNeverWriteIntoTheLiveFile) {
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      const std::string bytes(1000 + w, static_cast<char>('a' + w));
      for (int i = 0; i < 50; ++i) {
        if (const Status written = replaceThroughSpare(live_, text(bytes), 0644); !written) {
          ADD_FAILURE() << written.message();
          ++failures;
        }
      }
    });
  }
  for (auto &writer : writers) {
    writer.join();
  }
  EXPECT_EQ(failures.load(), 0);
  const std::string seen = read(live_);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen, std::string(1000 + (seen[0] - 'a'), seen[0]));
  EXPECT_EQ(entries(), (std::set<std::string>{"state.json", ".state.json.spare"}));
}

} // namespace
} // namespace qm::files
