/*
 * Takes one LocalUserHomes through a chain of edits to a scratch password file and compares the
 * homes it gives after each. The steps depend on their order, as each edit starts from the file
 * and times the last one left. Between them they change the inode, the size or the modification
 * time while holding others still.
 */
#include "platform/linux/LocalUserHomes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

// Root's uid 0 is below the accepted range, so just the second line yields a home.
std::string passwdOf(const std::string &user, const std::string &home) {
  return "root:x:0:0:root:/root:/bin/bash\n" + user + ":x:1000:1000::" + home + ":/bin/sh\n";
}

timespec modifiedAt(const std::string &path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mtim;
}

void setModifiedAt(const std::string &path, timespec when) {
  const timespec times[2] = {when, when};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Each edit leaves the file as one a reader must notice, whatever it kept of
// the last one (its inode, its size, its modification time).
TEST(LocalUserHomesTest, EveryChangeOfThePasswordFileIsNoticed) {
  char pattern[] = "/tmp/qm-homes-XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  const std::string path = root + "/passwd";
  const auto write = [](const std::string &to, const std::string &text) {
    std::ofstream(to, std::ios::trunc) << text;
  };
  struct Step {
    const char *name;
    std::function<void()> edit;
    std::vector<std::string> homes;
  };
  const std::vector<Step> steps = {
      {"no file", [] {}, {}},
      {"created", [&] { write(path, passwdOf("ann", "/home/ann")); }, {"/home/ann"}},
      {"unchanged", [] {}, {"/home/ann"}},
      {"replaced, same size and time",
       [&] {
         const auto before = modifiedAt(path);
         // "bob" is as long as "ann", so the size stays; the new file exists beside the old one,
         // so its inode must differ.
         write(root + "/next", passwdOf("bob", "/home/bob"));
         setModifiedAt(root + "/next", before);
         fs::rename(root + "/next", path);
       },
       {"/home/bob"}},
      {"edited in place, same size",
       [&] {
         auto later = modifiedAt(path);
         later.tv_sec += 1;
         write(path, passwdOf("cat", "/home/cat"));
         setModifiedAt(path, later);
       },
       {"/home/cat"}},
      {"edited in place, same time",
       [&] {
         const auto before = modifiedAt(path);
         // "dora" is one letter longer than "cat" and appears twice, so the file grows by two
         // bytes while its time is put back.
         write(path, passwdOf("dora", "/home/dora"));
         setModifiedAt(path, before);
       },
       {"/home/dora"}},
      {"removed", [&] { fs::remove(path); }, {}},
      {"back", [&] { write(path, passwdOf("eve", "/srv/eve")); }, {"/srv/eve"}},
  };
  // Shared by all steps, because a new object would have no earlier stamp and would read the file
  // every time.
  LocalUserHomes homes(path);
  for (const auto &step : steps) {
    step.edit();
    EXPECT_EQ(homes.current(), step.homes) << step.name;
  }
  fs::remove_all(root);
}

} // namespace
} // namespace qm::platform
