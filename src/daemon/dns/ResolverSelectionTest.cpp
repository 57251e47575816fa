/*
 * Tests parsing, loopback detection, building and choosing, mostly against an in-memory directory,
 * and then the same path against real files. Most cases fill a disk and a snapshot, call build
 * once, and ask choose about several names under one or both policies. The fixture at the end
 * gives each test its own temporary directory, so links, oversized files and bad UTF-8 are checked
 * through the actual system calls.
 */
#include "daemon/dns/ResolverSelection.h"

#include "daemon/dns/PosixResolverDisk.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <unistd.h>

namespace qm {
namespace {

using Choice = ResolverSelection::Choice;
using Policy = ResolverSelection::Policy;

// An in-memory resolver directory: files by name, and names that are links.
class MemoryDisk : public ResolverDisk {
public:
  std::map<std::string, std::optional<std::string>> files; // nullopt: unreadable
  std::set<std::string> links;

  std::optional<std::vector<std::string>> list(const std::string &) const override {
    std::vector<std::string> names;
    for (const auto &[name, text] : files) {
      names.push_back(name);
    }
    // Links follow the map's sorted names, so the list as a whole may be unsorted, and build has
    // to order it.
    names.insert(names.end(), links.begin(), links.end());
    return names;
  }
  std::optional<std::string> readText(const std::string &path) const override {
    // at throws for a name held only in links, so a build that tried to read a link would fail its
    // test.
    return files.at(path.substr(path.rfind('/') + 1));
  }
  ResolverLstat lstat(const std::string &path) const override {
    // failedErrno stays unset, so every path counts as present, whether or not the name exists.
    ResolverLstat out;
    out.kind = links.count(path.substr(path.rfind('/') + 1)) ? ResolverLstat::Kind::symlink
                                                             : ResolverLstat::Kind::file;
    return out;
  }
};

platform::SystemDNSSnapshot globalOnly() {
  platform::SystemDNSSnapshot snapshot;
  snapshot.globalServerAddresses = {"192.0.2.53"};
  return snapshot;
}

// What choose should return when the defaults of globalOnly answer; the snapshot sets no port, so
// 53 is expected.
const std::vector<DNSServer> kGlobal{{"192.0.2.53", 53, std::nullopt}};

TEST(ResolverSelection, ParsesResolverFiles) {
  const auto parsed = ResolverSelection::parseResolverFile(
      "# corporate\nnameserver 10.0.0.1\n\n  nameserver\t10.0.0.2  # second\nnameserver 10.0.0.1\n"
      "search a b\nport 99999\nport 5300\ndomain Example.COM.\nNameserver 10.9.9.9\nlonely\n");
  EXPECT_EQ(parsed.servers, (std::vector<DNSServer>{{"10.0.0.1", 5300, std::nullopt},
                                                    {"10.0.0.2", 5300, std::nullopt}}));
  EXPECT_EQ(parsed.domain, "example.com");
  // The lone dot clears the x set by the line before.
  EXPECT_FALSE(ResolverSelection::parseResolverFile("domain x\ndomain .\n").domain);
}

TEST(ResolverSelection, LoopbackAddresses) {
  // Covers the whole 127 block, the mapped form and a zone suffix. Below, localhost is refused
  // because only numeric text is parsed.
  for (const std::string address :
       {"127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1", "::1%lo"}) {
    EXPECT_TRUE(ResolverSelection::isLoopbackAddress(address)) << address;
  }
  for (const std::string address : {"10.0.0.1", "::2", "::ffff:10.0.0.1", "localhost", ""}) {
    EXPECT_FALSE(ResolverSelection::isLoopbackAddress(address)) << address;
  }
}

TEST(ResolverSelection, ChoosesByLongestSuffixThenPrecedence) {
  MemoryDisk disk;
  disk.files["example.com"] = "nameserver 10.0.0.1\n";
  disk.files["sub.example.com"] = "nameserver 10.0.0.2\n";
  disk.files["corp.test"] = "nameserver 10.0.0.3\n";
  // The domain line replaces the file name, so this entry answers for example.org and not for x.
  disk.files["x"] = "domain Example.ORG.\nnameserver 10.0.0.4\n";
  disk.files["empty.example.com"] = "# no servers\n";
  platform::SystemDNSSnapshot system = globalOnly();
  // corp.test is also claimed by a file, which sets up the precedence check. The trailing dot of
  // vpn.test. has to be normalized away before host.vpn.test can match.
  system.services.push_back({"svc-b", {"10.1.0.1"}, 5353, {"corp.test", "vpn.test."}, "tun0"});
  // Without servers build adds no entry, so noservers.test goes to the defaults.
  system.services.push_back({"svc-a", {}, std::nullopt, {"noservers.test"}, std::nullopt});
  const auto selection = ResolverSelection::build(system, "/etc/resolver", disk);

  struct Case {
    std::string name;
    std::vector<DNSServer> servers;
  };
  const std::vector<Case> cases{
      {"a.sub.example.com", {{"10.0.0.2", 53, std::nullopt}}},
      {"example.com", {{"10.0.0.1", 53, std::nullopt}}},
      {"corp.test", {{"10.0.0.3", 53, std::nullopt}}}, // a file beats a service
      {"host.vpn.test", {{"10.1.0.1", 5353, "tun0"}}},
      {"www.example.org", {{"10.0.0.4", 53, std::nullopt}}},
      // The best match has no servers: the defaults, not the shorter file.
      {"a.empty.example.com", kGlobal},
      {"noservers.test", kGlobal},
      {"elsewhere.net", kGlobal},
  };
  for (const auto &c : cases) {
    const Choice choice = selection.choose(c.name, Policy::skipUntrusted);
    EXPECT_EQ(choice.kind, Choice::Kind::useServers) << c.name;
    EXPECT_EQ(choice.servers, c.servers) << c.name;
  }
  // The loop compares kind and servers only, so the reported source is checked separately.
  EXPECT_EQ(selection.choose("example.com", Policy::skipUntrusted).source,
            SelectableResolver::Source::file("example.com"));
  EXPECT_EQ(selection.choose("elsewhere.net", Policy::skipUntrusted).source,
            SelectableResolver::Source::global());
}

TEST(ResolverSelection, UntrustedFilesAreSkippedOrReported) {
  MemoryDisk disk;
  disk.files["blocked.test"] = "nameserver 127.0.0.1\n";
  // The same loopback address as above, but port 5353 keeps this file from being a sinkhole.
  disk.files["dev.test"] = "nameserver 127.0.0.1\nport 5353\n";
  disk.files["unreadable.test"] = std::nullopt;
  disk.links.insert("linked.test");
  const auto selection = ResolverSelection::build(globalOnly(), "/etc/resolver", disk);

  // With the sinkhole skipped no other entry covers the name, so the defaults answer.
  EXPECT_EQ(selection.choose("www.blocked.test", Policy::skipUntrusted).servers, kGlobal);
  const Choice sinkhole = selection.choose("www.blocked.test", Policy::reportUntrusted);
  EXPECT_EQ(sinkhole.kind, Choice::Kind::sinkhole);
  EXPECT_EQ(sinkhole.fileName, "blocked.test");

  const Choice dev = selection.choose("dev.test", Policy::skipUntrusted);
  EXPECT_EQ(dev.servers, (std::vector<DNSServer>{{"127.0.0.1", 5353, std::nullopt}}));

  // A link and an unreadable file must behave alike: passed over under one policy, reported by
  // file name under the other.
  for (const std::string name : {"linked.test", "unreadable.test"}) {
    EXPECT_EQ(selection.choose(name, Policy::skipUntrusted).servers, kGlobal);
    const Choice unknown = selection.choose(name, Policy::reportUntrusted);
    EXPECT_EQ(unknown.kind, Choice::Kind::unknownFile);
    EXPECT_EQ(unknown.fileName, name);
  }
}

TEST(ResolverSelection, NoGlobalServersFallsBackToPublic) {
  const auto selection =
      ResolverSelection::build(platform::SystemDNSSnapshot::empty(), "/etc/resolver", MemoryDisk{});
  // With no files, services or global servers, choose runs through to its last return.
  EXPECT_EQ(selection.choose("a.test", Policy::skipUntrusted).kind, Choice::Kind::fallbackToPublic);
}

TEST(ResolverSelection, GlobalPortApplies) {
  platform::SystemDNSSnapshot snapshot = globalOnly();
  snapshot.globalPort = 5300;
  // MemoryDisk ignores the directory it is given, so this one simply lists as empty.
  const auto selection = ResolverSelection::build(snapshot, "/nonexistent", MemoryDisk{});
  EXPECT_EQ(selection.defaultServers, (std::vector<DNSServer>{{"192.0.2.53", 5300, std::nullopt}}));
}

class PosixResolverDiskTest : public ::testing::Test {
protected:
  // Removed after every other member has ended.
  testing::TempDir temp_;

  void SetUp() override {
    // A fatal failure here keeps the test body from running with an empty dir, where the paths it
    // builds would start at the file system's root.
    ASSERT_FALSE(temp_.path().empty());
    dir = temp_.path().string();
  }
  void writeFile(const std::string &name, const std::string &text) {
    std::ofstream(dir + "/" + name) << text;
  }
  std::string dir;
  PosixResolverDisk disk;
};

TEST_F(PosixResolverDiskTest, ReadsOnlySmallRegularUtf8Files) {
  writeFile("good.test", "nameserver 10.0.0.1\n");
  // 70000 bytes is over the limit of 65536; the text is otherwise valid UTF-8, so only the size
  // can cause the refusal.
  writeFile("big.test", std::string(70000, '#'));
  // The byte 0xFF cannot occur in UTF-8.
  writeFile("binary.test", "nameserver \xFF\n");
  // The target is a readable file, so a refused read can only be due to the link.
  ASSERT_EQ(::symlink((dir + "/good.test").c_str(), (dir + "/link.test").c_str()), 0);
  ASSERT_EQ(::mkdir((dir + "/sub.test").c_str(), 0755), 0);

  EXPECT_EQ(disk.readText(dir + "/good.test"), "nameserver 10.0.0.1\n");
  EXPECT_FALSE(disk.readText(dir + "/big.test"));
  EXPECT_FALSE(disk.readText(dir + "/binary.test"));
  EXPECT_FALSE(disk.readText(dir + "/link.test"));
  EXPECT_EQ(disk.lstat(dir + "/link.test").kind, ResolverLstat::Kind::symlink);
  EXPECT_EQ(disk.lstat(dir + "/sub.test").kind, ResolverLstat::Kind::directory);
  EXPECT_EQ(disk.lstat(dir + "/missing").failedErrno, ENOENT);
  EXPECT_FALSE(disk.list(dir + "/missing"));

  platform::SystemDNSSnapshot system;
  system.globalServerAddresses = {"192.0.2.53"};
  // Links the real disk to selection: the four entries are good.test, big.test, binary.test and
  // link.test, and the last three have no text and become unknown.
  const auto selection = ResolverSelection::build(system, dir, disk);
  ASSERT_EQ(selection.files.size(), 4u); // the directory is skipped
  EXPECT_EQ(selection.choose("big.test", Policy::reportUntrusted).kind, Choice::Kind::unknownFile);
  EXPECT_EQ(selection.choose("link.test", Policy::reportUntrusted).kind, Choice::Kind::unknownFile);
  EXPECT_EQ(selection.choose("good.test", Policy::reportUntrusted).servers,
            (std::vector<DNSServer>{{"10.0.0.1", 53, std::nullopt}}));
}

} // namespace
} // namespace qm
