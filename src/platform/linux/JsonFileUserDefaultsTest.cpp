/*
 * Drives the file-backed user defaults against a real file in a temporary directory that the
 * fixture makes for each test and removes afterwards. Tests either start from no file, plant raw
 * text or a link at the path, or change values through one store and read them back. The stores
 * that the fixture opens get a fixed clock, and report files moved aside into a list that the
 * fixture keeps. The last test runs several processes on the same path to show that concurrent
 * updates add up.
 */
#include "platform/linux/JsonFileUserDefaults.h"

#include "base/files/AtomicFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

class JsonFileUserDefaultsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the pattern has to be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/qm-defaults-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The two folders above the file don't exist yet, so a test that begins with a change also
    // covers their creation.
    path_ = dir_ + "/config/com.corvanta.QuillmarchMac/defaults.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  JsonFileUserDefaults open() {
    // The callback writes into the fixture's own list, so a store must not be used after its
    // fixture is gone.
    return JsonFileUserDefaults(
        path_, {.wallSeconds = [] { return std::int64_t{1700000000}; },
                .movedAside = [this](const std::string &to) { movedTo_.push_back(to); }});
  }
  void plant(const std::string &text) {
    fs::create_directories(fs::path(path_).parent_path());
    // The unnamed stream closes at the end of this statement, which puts the text on disk before a
    // store reads it.
    std::ofstream(path_) << text;
  }
  std::vector<std::string> asideFiles() const {
    std::vector<std::string> names;
    // The iterator throws when the folder is missing, so call this only after something has been
    // planted or set.
    for (const auto &entry : fs::directory_iterator(fs::path(path_).parent_path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("defaults.json.corrupt.")) {
        names.push_back(name);
      }
    }
    return names;
  }

  std::string dir_;
  std::string path_;
  std::vector<std::string> movedTo_;
};

// The inner scope ends the first store, so a second one has to find the values in the file.
// Numbers widen one way only: -42 also reads as the real -42.0, but 3.0 is no integer and an
// integer is no boolean.
TEST_F(JsonFileUserDefaultsTest, TypedValuesRoundTripThroughTheFile) {
  {
    JsonFileUserDefaults defaults = open();
    ASSERT_TRUE(defaults.set("flag", DefaultsValue::boolean(true)));
    ASSERT_TRUE(defaults.set("generation", DefaultsValue::integer(-42)));
    ASSERT_TRUE(defaults.set("ratio", DefaultsValue::real(3.0)));
    ASSERT_TRUE(defaults.set("corvantaAppLanguage", DefaultsValue::string("zh-Hans")));
    ASSERT_TRUE(defaults.set("seen", DefaultsValue::stringArray({"a", "b"})));
    ASSERT_TRUE(defaults.set("until", DefaultsValue::date(1700000000.25)));
  }
  const JsonFileUserDefaults reopened = open();
  EXPECT_EQ(reopened.boolValue("flag"), true);
  EXPECT_EQ(reopened.integerValue("generation"), -42);
  EXPECT_EQ(reopened.realValue("ratio"), 3.0);
  EXPECT_EQ(reopened.integerValue("ratio"), std::nullopt); // a double stays a double
  EXPECT_EQ(reopened.realValue("generation"), -42.0);
  EXPECT_EQ(reopened.stringValue("corvantaAppLanguage"), "zh-Hans");
  EXPECT_EQ(reopened.stringArrayValue("seen"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(reopened.dateValue("until"), 1700000000.25);
  EXPECT_EQ(reopened.boolValue("generation"), std::nullopt);
  EXPECT_EQ(reopened.stringValue("missing"), std::nullopt);

  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(JsonFileUserDefaultsTest, ReadsHandWrittenDatesAndKeepsValuesItDoesNotKnow) {
  plant(R"({"WebInspectorEnabledUntil": {"$date": "2026-12-20T10:00:00Z"},
            "other": {"nested": [1, null]}, "bad": {"$date": "tomorrow"}})");
  JsonFileUserDefaults defaults = open();
  // The start of 2026 is 1767225600; 353 days and 10 hours later is 1797760800.
  EXPECT_EQ(defaults.dateValue("WebInspectorEnabledUntil"), 1797760800.0);
  EXPECT_EQ(defaults.dateValue("bad"), std::nullopt);
  // Removing one key rewrites the whole object, so the checks below show that values with no known
  // type survive a change to another key.
  ASSERT_TRUE(defaults.remove("WebInspectorEnabledUntil"));

  EXPECT_EQ(defaults.value("WebInspectorEnabledUntil"), std::nullopt);
  ASSERT_TRUE(defaults.value("other").has_value());
  EXPECT_EQ(defaults.value("other")->json(), json::parse(R"({"nested": [1, null]})"));
  EXPECT_TRUE(defaults.value("bad").has_value());
}

TEST_F(JsonFileUserDefaultsTest, UnreadableFileIsMovedAsideOnTheNextChange) {
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"flag\": tru"},
      {"not an object", "[1, 2]"},
      {"too large", std::string(JsonFileUserDefaults::kMaxFileBytes + 1, ' ')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The folder goes as a whole, so a file moved aside in one case can't be counted in the next.
    fs::remove_all(fs::path(path_).parent_path());
    movedTo_.clear();
    plant(c.text);
    JsonFileUserDefaults defaults = open();
    EXPECT_EQ(defaults.value("flag"), std::nullopt);
    EXPECT_TRUE(asideFiles().empty()); // reading alone moves nothing

    ASSERT_TRUE(defaults.set("flag", DefaultsValue::boolean(true)));
    EXPECT_EQ(defaults.boolValue("flag"), true);
    ASSERT_EQ(asideFiles().size(), 1u);
    ASSERT_EQ(movedTo_.size(), 1u);
    std::ifstream aside(movedTo_.front());
    // The moved file must hold the planted text byte for byte.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), c.text);
  }
}

// The link leads to a valid file with the flag set, so following it would read true. The change
// must replace the link itself and leave the target's text as it was.
TEST_F(JsonFileUserDefaultsTest, LinkAtThePathIsNeverFollowed) {
  const std::string target = dir_ + "/elsewhere.json";
  std::ofstream(target) << R"({"flag": true})";
  fs::create_directories(fs::path(path_).parent_path());
  fs::create_symlink(target, path_);
  JsonFileUserDefaults defaults = open();
  EXPECT_EQ(defaults.boolValue("flag"), std::nullopt);

  ASSERT_TRUE(defaults.set("flag", DefaultsValue::boolean(false)));
  EXPECT_FALSE(fs::is_symlink(path_));
  std::ifstream original(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(original), {}), R"({"flag": true})");
}

TEST_F(JsonFileUserDefaultsTest, UnchangedValueIsNotRewritten) {
  JsonFileUserDefaults defaults = open();
  ASSERT_TRUE(defaults.set("flag", DefaultsValue::boolean(true)));
  struct stat before {};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  ASSERT_TRUE(defaults.set("flag", DefaultsValue::boolean(true)));
  ASSERT_TRUE(defaults.remove("missing"));
  struct stat after {};
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  // Replacing a file by rename gives the path a new inode, so an equal inode shows that neither
  // the repeated set nor the removal of a missing key wrote anything.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(JsonFileUserDefaultsTest, WritesOfOtherProcessesAreReadBackAndNeverLost) {
  JsonFileUserDefaults defaults = open();
  // The counter must exist before the fork, because the change function in the children
  // dereferences the current value without a check.
  ASSERT_TRUE(defaults.set("counter", DefaultsValue::integer(0)));
  constexpr int kWriters = 3;
  constexpr int kIncrements = 40;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, or it would run on into the rest of the test and the
    // fixture's teardown, deleting the directory under the others.
    if (pid == 0) {
      JsonFileUserDefaults own(path_);
      bool ok = own.set("writer" + std::to_string(w), DefaultsValue::boolean(true)).isOk();
      for (int i = 0; i < kIncrements && ok; ++i) {
        ok = own.update("counter",
                        [](const std::optional<DefaultsValue> &current) {
                          return DefaultsValue::integer(current->asInteger().value_or(0) + 1);
                        })
                 .isOk();
      }
      ::_exit(ok ? 0 : 1);
    }
    writers.push_back(pid);
  }
  for (const pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Three writers with 40 increments each make 120; an update lost between reading and replacing
  // would leave less. The parent's store was opened before the writes and still sees them.
  EXPECT_EQ(defaults.integerValue("counter"), kWriters * kIncrements);
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(defaults.boolValue("writer" + std::to_string(w)), true);
  }
}

} // namespace
} // namespace qm::platform
