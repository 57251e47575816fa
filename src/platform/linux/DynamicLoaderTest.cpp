/*
 * Checks the loader's argument parsing and the reading of maps text on fixed strings, so no
 * running process is inspected. The three argument tests look at the same splitting from different
 * sides: the operand itself, what follows it, and the name the program goes by. They compare
 * optionals, which keeps "no program" apart from an empty answer.
 */
#include "platform/linux/DynamicLoader.h"

#include <gtest/gtest.h>

namespace qm::platform::dynamicLoader {
namespace {

// Joins words the way a process's arguments are stored, with a NUL after each one, the last
// included; text without that final NUL has to be built by hand.
std::string words(std::initializer_list<std::string_view> list) {
  std::string joined;
  for (const auto word : list) {
    joined.append(word);
    joined.push_back('\0');
  }
  return joined;
}

// Words after the operand are the program's own: the "--library-path" behind "app" changes
// nothing. A trailing "--argv0" without a value leaves no operand at all.
TEST(DynamicLoaderTest, TheProgramIsTheFirstOperandAfterTheLoadersOptions) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {words({"/lib64/ld-linux-x86-64.so.2", "/home/u/app", "600"}), "/home/u/app"},
      {words({"ld.so", "./app"}), "./app"},
      // Options with an argument, and options without one.
      {words({"ld.so", "--library-path", "/x", "--preload", "/y.so", "--argv0", "viewer", "--audit",
              "/a.so", "--inhibit-rpath", "z", "app", "--library-path"}),
       "app"},
      {words({"ld.so", "--inhibit-cache", "--verify", "--list", "/bin/app"}), "/bin/app"},
      {words({"ld.so", "--glibc-hwcaps-prepend", "x", "--glibc-hwcaps-mask", "y", "/p"}), "/p"},
      // "--" ends the options: the next word is the program, whatever it is.
      {words({"ld.so", "--", "--app"}), "--app"},
      {words({"ld.so", "--argv0"}), std::nullopt},
      {words({"ld.so"}), std::nullopt},
      {words({"ld.so", ""}), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &[arguments, program] : cases) {
    EXPECT_EQ(programOperand(arguments), program) << arguments;
  }
}

TEST(DynamicLoaderTest, TheProgramIsHandedTheArgumentsAfterItsOperand) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {words({"ld.so", "--argv0", "x", "/usr/bin/python3", "-W", "ignore", "app.py"}),
       words({"-W", "ignore", "app.py"})},
      {words({"ld.so", "--", "/bin/sh", "--", "-x"}), words({"--", "-x"})},
      {words({"ld.so", "/bin/app"}), ""},
      // No NUL after the last word.
      {std::string("ld.so\0/bin/app", 14), ""},
      {words({"ld.so", "--library-path"}), std::nullopt},
  };
  for (const auto &[arguments, handed] : cases) {
    const auto found = programArguments(arguments);
    // The found view is copied into a string to match the table's type. nullopt stays nullopt, so
    // a program without arguments, expected as "", differs from no program.
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, handed) << arguments;
  }
}

// The program's first argument, the name it goes by: "--argv0"'s (the last
// one), or else its operand as written.
TEST(DynamicLoaderTest, TheProgramIsInvokedUnderArgv0OrItsOperand) {
  // In the "--preload" row "--argv0" is the preload value, so the operand is the name; after a
  // bare "--" it is the program itself.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {words({"ld.so", "--argv0", "sh", "/bin/bash", "-c", ":"}), "sh"},
      {words({"ld.so", "--argv0", "a", "--inhibit-cache", "--argv0", "-sh", "/bin/bash"}), "-sh"},
      {words({"ld.so", "--argv0", "--", "/bin/bash"}), "--"},
      {words({"ld.so", "--preload", "--argv0", "/bin/bash"}), "/bin/bash"},
      {words({"ld.so", "./sh", "-c", ":"}), "./sh"},
      {words({"ld.so", "--", "--argv0", "x"}), "--argv0"},
      {words({"ld.so", "--argv0", "sh"}), std::nullopt},
  };
  for (const auto &[arguments, invokedAs] : cases) {
    const auto found = programInvokedAs(arguments);
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, invokedAs) << arguments;
  }
}

TEST(DynamicLoaderTest, MappedFilesAreListedOnceWithTheirFirstRangesLinkAndWhetherTheyRun) {
  // [heap] and [vdso] have inode 0 and "garbage" has no device, so three files remain. The two
  // lines of "my app" become one record, with the range of the first and executable because of the
  // second. Its device fe:00 reads as 0xfe and 0, and the python3 range loses its leading zeros.
  const std::string maps =
      "555567127000-555567148000 rw-p 00000000 00:00 0                          [heap]\n"
      "7f1c07473000-7f1c07475000 r--p 00000000 fe:00 248056                     /usr/bin/my app\n"
      "7f1c07475000-7f1c0747a000 r-xp 00002000 fe:00 248056                     /usr/bin/my app\n"
      "7f1c07486000-7f1c07487000 r--p 00000000 fe:01 332383   /lib/ld.so (deleted)\n"
      "7f1c07484000-7f1c07486000 r-xp 00000000 00:00 0                          [vdso]\n"
      "00400000-0041f000 r-xp 00000000 fe:00 247970                             /usr/bin/python3\n"
      "garbage\n";
  EXPECT_EQ(mappedFiles(maps),
            (std::vector<MappedFile>{
                {"7f1c07473000-7f1c07475000", 0xfe, 0, 248056, "/usr/bin/my app", true},
                {"7f1c07486000-7f1c07487000", 0xfe, 1, 332383, "/lib/ld.so (deleted)", false},
                {"400000-41f000", 0xfe, 0, 247970, "/usr/bin/python3", true}}));
}

} // namespace
} // namespace qm::platform::dynamicLoader
