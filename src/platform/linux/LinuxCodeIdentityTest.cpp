#include "platform/linux/LinuxCodeIdentity.h"

#include "base/files/PathInfo.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view daemonRequirement =
    R"(identifier "com.corvanta.daemon" and anchor apple generic and certificate leaf[subject.OU] = "CRVNTAT3AM")";

// A fake /proc whose pid 42 runs `program`, and that program installed in a
// folder of its own that root owns, as every folder above it: a program is
// trusted only where no one else can have replaced it, so the folder is made
// under a root-owned place, never beside the build tree, which may sit in a
// folder others can write (a clone under /tmp). Only root can make one.
class LinuxCodeIdentityTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "not run as root: only root can make a folder that root owns all the "
                      "way up, where a program is trusted";
    }
    if (root_.empty()) {
      root_ = madeUnderRootsPlace();
      ASSERT_FALSE(root_.empty()) << "no root-owned place to make a folder in";
    }
    fs::remove_all(root_ / "proc");
    fs::remove_all(root_ / "bin");
    fs::create_directories(root_ / "proc" / "42");
    fs::create_directories(root_ / "bin");
    fs::permissions(root_, fs::perms(0755));
    fs::permissions(root_ / "bin", fs::perms(0755));
    program_ = root_ / "bin" / "quillmarch-daemon";
    std::ofstream(program_) << "#!/bin/true\n";
    fs::permissions(program_, fs::perms(0755));
    fs::create_symlink(program_, root_ / "proc" / "42" / "exe");
  }
  void TearDown() override {
    if (!root_.empty()) {
      fs::remove_all(root_);
    }
  }

  // A fresh folder of mode 0755 in the first root-owned place that no one
  // else can write, all the way up.
  static fs::path madeUnderRootsPlace() {
    for (const char *place : {"/run", "/var/cache", "/root", "/var/lib"}) {
      if (!files::onlyOwnerCanChange(place, 0)) {
        continue;
      }
      std::string made = std::string(place) + "/qm-code-identity-XXXXXX";
      if (::mkdtemp(made.data()) != nullptr) {
        fs::permissions(made, fs::perms(0755));
        return made;
      }
    }
    return {};
  }

  LinuxCodeIdentity identity(const std::string &identifier) const {
    LinuxCodeIdentity::Options options;
    options.installPaths = {{identifier, {program_.string()}}};
    options.procRoot = (root_ / "proc").string();
    options.expectedOwnerUid = 0;
    return LinuxCodeIdentity(options);
  }

  fs::path root_;
  fs::path program_;
};

TEST_F(LinuxCodeIdentityTest, KnownProgramInTrustedFoldersSatisfiesItsRequirement) {
  const auto daemon = identity("com.corvanta.daemon");
  // Trusted where it is made: a fault that trusts nothing fails here.
  ASSERT_TRUE(daemon.isTrustedProgram(program_.string()));
  EXPECT_TRUE(daemon.satisfies(42, daemonRequirement));
  EXPECT_EQ(daemon.signingIdentifier(42), "com.corvanta.daemon");
  EXPECT_FALSE(daemon.satisfies(43, daemonRequirement));
  EXPECT_FALSE(daemon.satisfies(42, R"(identifier "com.apple.mDNSResponder" and anchor apple)"));
  EXPECT_FALSE(daemon.satisfies(42, "garbage"));
  // A team-only requirement is met by any of the system's own programs.
  constexpr std::string_view teamRequirement =
      R"(anchor apple generic and certificate leaf[subject.OU] = "CRVNTAT3AM")";
  EXPECT_TRUE(daemon.satisfies(42, teamRequirement));
  EXPECT_FALSE(identity("org.other").satisfies(42, teamRequirement));
  // A team is only ever the system's own.
  EXPECT_FALSE(
      identity("org.other")
          .satisfies(42,
                     R"(identifier "org.other" and certificate leaf[subject.OU] = "CRVNTAT3AM")"));
}

TEST_F(LinuxCodeIdentityTest, AProgramSharedByTwoIdentifiersMeetsEither) {
  LinuxCodeIdentity::Options options;
  options.installPaths = {{"com.corvanta.QuillmarchMac", {program_.string()}},
                          {"com.corvanta.QuillmarchMac.dev", {program_.string()}}};
  options.procRoot = (root_ / "proc").string();
  options.expectedOwnerUid = 0;
  const LinuxCodeIdentity app(options);
  // Trusted where it is made: a fault that trusts nothing fails here.
  ASSERT_TRUE(app.isTrustedProgram(program_.string()));
  for (const char *identifier : {"com.corvanta.QuillmarchMac", "com.corvanta.QuillmarchMac.dev"}) {
    EXPECT_TRUE(app.satisfies(42, std::string("identifier \"") + identifier +
                                      "\" and anchor apple generic and certificate "
                                      "leaf[subject.OU] = \"CRVNTAT3AM\""))
        << identifier;
  }
  EXPECT_FALSE(app.satisfies(42, R"(identifier "com.corvanta.daemon" and anchor apple)"));
}

TEST_F(LinuxCodeIdentityTest, ProgramsOthersCanReplaceHaveNoIdentity) {
  const auto daemon = identity("com.corvanta.daemon");
  struct Case {
    const char *name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"group-writable program", [&] { fs::permissions(program_, fs::perms(0775)); }},
      {"other-writable folder", [&] { fs::permissions(root_ / "bin", fs::perms(0777)); }},
      {"program removed", [&] { fs::remove(program_); }},
  };
  for (const auto &c : cases) {
    SetUp();
    c.change();
    EXPECT_FALSE(daemon.satisfies(42, daemonRequirement)) << c.name;
    EXPECT_EQ(daemon.signingIdentifier(42), std::nullopt) << c.name;
  }
}

// The identity is the file the process runs, not the name its link gives:
// another name of the installed file is the installed program, and so is a
// copy that holds its bytes and only the owner can have written.
TEST_F(LinuxCodeIdentityTest, TheRunningFileNotItsNameIsTheProgram) {
  const auto daemon = identity("com.corvanta.daemon");
  // Trusted where it is made: a fault that trusts nothing fails here.
  ASSERT_TRUE(daemon.isTrustedProgram(program_.string()));
  const fs::path link = root_ / "proc" / "42" / "exe";
  const fs::path otherName = root_ / "bin" / "other-name";
  fs::create_hard_link(program_, otherName);
  fs::remove(link);
  fs::create_symlink(otherName, link);
  EXPECT_TRUE(daemon.satisfies(42, daemonRequirement));
  EXPECT_EQ(daemon.signingIdentifier(42), "com.corvanta.daemon");

  const fs::path copy = root_ / "bin" / "copy";
  fs::copy_file(program_, copy);
  std::ofstream(copy, std::ios::app) << "# another program\n";
  fs::remove(link);
  fs::create_symlink(copy, link);
  EXPECT_FALSE(daemon.satisfies(42, daemonRequirement));
  EXPECT_EQ(daemon.signingIdentifier(42), std::nullopt);
  // The copy is root's own file in root's folders all the same.
  EXPECT_EQ(daemon.runsAdministratorInstalledProgram(42), daemon.isTrustedProgram(copy.string()));
}

// A program replaced while it ran (an install over it, or its folder moved
// out and back) runs a file that is no longer at its path: it is still the
// installed program while the two hold the same bytes and only the owner
// can have written the one it runs. Each change follows a first judgement,
// which must not stand for the changed files.
TEST_F(LinuxCodeIdentityTest, ARunningFileThatHoldsTheInstalledBytesIsTheProgram) {
  const auto daemon = identity("com.corvanta.daemon");
  // Trusted where it is made: a fault that trusts nothing fails here.
  ASSERT_TRUE(daemon.isTrustedProgram(program_.string()));
  const fs::path link = root_ / "proc" / "42" / "exe";
  const fs::path running = root_ / "running-copy";
  // As an install does: a new file renamed over the old one.
  const auto install = [](const fs::path &path, const char *text) {
    const fs::path next = path.string() + ".new";
    std::ofstream(next, std::ios::trunc) << text;
    fs::permissions(next, fs::perms(0755));
    fs::rename(next, path);
  };
  struct Case {
    const char *name;
    std::function<void()> change;
    bool isProgram;
  };
  const Case cases[] = {
      {"nothing changed", [] {}, true},
      {"the installed file is installed again", [&] { install(program_, "#!/bin/true\n"); }, true},
      {"the running file is writable by others", [&] { fs::permissions(running, fs::perms(0757)); },
       false},
      {"the installed file is writable by others",
       [&] { fs::permissions(program_, fs::perms(0757)); }, false},
      {"the running file holds other bytes of the same length",
       [&] { install(running, "#!/bin/echo\n"); }, false},
      {"an install changed the program", [&] { install(program_, "#!/bin/echo\n"); }, false},
      {"an install changed the program's length", [&] { install(program_, "#!/bin/true\n# v2\n"); },
       false},
  };
  for (const auto &c : cases) {
    install(program_, "#!/bin/true\n");
    install(running, "#!/bin/true\n");
    fs::remove(link);
    fs::create_symlink(running, link);
    EXPECT_TRUE(daemon.satisfies(42, daemonRequirement)) << c.name;
    c.change();
    EXPECT_EQ(daemon.satisfies(42, daemonRequirement), c.isProgram) << c.name;
    EXPECT_EQ(daemon.signingIdentifier(42).has_value(), c.isProgram) << c.name;
  }
}

} // namespace
} // namespace qm::platform
