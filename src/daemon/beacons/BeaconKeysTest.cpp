/*
 * Checks the built-in beacon endpoints and how a key configuration file replaces their keys. The
 * first tests look at the constants: URL shape, key length, differences between environments, and
 * that the verifier drops the built-in keys. The last one writes real files into a temporary
 * directory, runs withConfiguredKeys on them and compares the resulting keys and log lines with a
 * table, so it needs a file system that honours modes and symbolic links.
 */
#include "daemon/beacons/BeaconKeys.h"

#include "base/crypto/Base64.h"
#include "base/url/Url.h"
#include "daemon/beacons/BeaconVerifier.h"

#include <functional>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {
namespace {

TEST(BeaconKeys, EachEnvironmentHasOneWellFormedEndpoint) {
  for (auto env : {BeaconKeys::Env::production, BeaconKeys::Env::staging}) {
    auto list = BeaconKeys::endpoints(env);
    ASSERT_EQ(list.size(), 1u);
    const BeaconEndpoint &e = list.front();
    EXPECT_EQ(e.id, "cf");
    auto url = Url::parse(e.verdictURL);
    ASSERT_TRUE(url) << e.verdictURL;
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->path, "/v1/verdict");
    EXPECT_FALSE(url->query);
    EXPECT_FALSE(url->host.empty());
    ASSERT_EQ(e.publicKeysBase64.size(), 1u);
    // 32 bytes take 44 base64 characters, the last one being padding.
    EXPECT_EQ(e.publicKeysBase64.front().size(), 44u);
    auto key = crypto::base64Decode(e.publicKeysBase64.front());
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
  }
}

TEST(BeaconKeys, EnvironmentsDifferInHostAndKey) {
  auto prod = BeaconKeys::endpoints(BeaconKeys::Env::production).front();
  auto staging = BeaconKeys::endpoints(BeaconKeys::Env::staging).front();
  EXPECT_NE(Url::parse(prod.verdictURL)->host, Url::parse(staging.verdictURL)->host);
  EXPECT_NE(prod.publicKeysBase64, staging.publicKeysBase64);
}

// fromBase64Keys leaves out small-order keys, so an empty trustedKeys shows that a verifier made
// from the defaults accepts no signature.
TEST(BeaconKeys, BuiltInKeysAreUnusablePlaceholders) {
  for (auto env : {BeaconKeys::Env::production, BeaconKeys::Env::staging}) {
    const auto keys = BeaconKeys::endpoints(env).front().publicKeysBase64;
    EXPECT_TRUE(BeaconVerifier::fromBase64Keys(keys).trustedKeys.empty());
  }
}

TEST(BeaconKeys, KeySettingReplacesTheBuiltInKeysOnlyWhenTrusted) {
  namespace fs = std::filesystem;
  // mkdtemp overwrites the six X characters in place, so the path is read from pattern only after
  // the call.
  std::string pattern = (fs::temp_directory_path() / "qm-beacon-keys-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const std::string path = (dir / BeaconKeys::configurationName).string();
  // 31 bytes of 0x11 and one of 0x22 make 32 bytes that match no small-order encoding, so the key
  // passes the screening and no key line is logged for it.
  const std::string key = crypto::base64Encode(std::string(31, '\x11') + '\x22');
  const auto builtIn = BeaconKeys::endpoints(BeaconKeys::Env::staging);

  struct Case {
    const char *name;
    std::function<void()> prepare;
    std::vector<std::string> expectedKeys;
    const char *expectedLine;    // nullptr: no "ignored" line
    const char *expectedKeyLine; // what is said of a beacon left without a usable key
  };
  // Removing the old entry first keeps a new file from inheriting its mode or being written
  // through a link. The chmod sets the exact mode whatever the umask; 0666 would otherwise usually
  // lose the write bits that its case depends on.
  auto write = [&](const std::string &text, mode_t mode) {
    fs::remove(path);
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  };
  const Case cases[] = {
      {"no file", [&] { fs::remove(path); }, builtIn.front().publicKeysBase64, nullptr,
       "no key configured for the outage beacon https://"},
      {"trusted file",
       [&] { write(R"({"publicKeysBase64":[")" + key + R"("]})", 0644); },
       {key},
       nullptr,
       nullptr},
      {"a file whose keys are no keys",
       [&] { write(R"({"publicKeysBase64":["AAAA"]})", 0644); },
       {"AAAA"},
       nullptr,
       "no usable key for the outage beacon https://"},
      {"writable by others", [&] { write(R"({"publicKeysBase64":[")" + key + R"("]})", 0666); },
       builtIn.front().publicKeysBase64, "ignored (writable by group or others)",
       "no key configured for the outage beacon https://"},
      {"malformed", [&] { write(R"({"publicKeysBase64":"one"})", 0644); },
       builtIn.front().publicKeysBase64, "ignored (no \"publicKeysBase64\" list of strings)",
       "no key configured for the outage beacon https://"},
      {"not JSON", [&] { write("keys", 0644); }, builtIn.front().publicKeysBase64,
       "ignored (not JSON)", "no key configured for the outage beacon https://"},
      {"a link",
       [&] {
         // The link's target has a good key, mode and owner, so the link itself is the only ground
         // for refusal.
         write(R"({"publicKeysBase64":[")" + key + R"("]})", 0644);
         fs::rename(path, dir / "real.json");
         fs::create_symlink(dir / "real.json", path);
       },
       builtIn.front().publicKeysBase64, "ignored (a symbolic link)",
       "no key configured for the outage beacon https://"},
  };
  for (const Case &c : cases) {
    c.prepare();
    std::vector<std::string> lines;
    // The test's files belong to the effective user, so that uid stands in for the default owner 0
    // and the test need not run as root.
    const auto endpoints = BeaconKeys::withConfiguredKeys(
        builtIn, path, [&](std::string_view line) { lines.emplace_back(line); }, ::geteuid());
    ASSERT_EQ(endpoints.size(), 1u) << c.name;
    EXPECT_EQ(endpoints.front().verdictURL, builtIn.front().verdictURL) << c.name;
    EXPECT_EQ(endpoints.front().publicKeysBase64, c.expectedKeys) << c.name;
    // The "ignored" line is logged before the endpoints are gone through, so it can only be the
    // first. Where none is expected, the search is for the bare word, and finding it fails the
    // case.
    const bool ignored =
        !lines.empty() &&
        lines.front().find(c.expectedLine ? c.expectedLine : "ignored") != std::string::npos;
    EXPECT_EQ(ignored, c.expectedLine != nullptr) << c.name;
    const bool saidOfKey = !lines.empty() && c.expectedKeyLine != nullptr &&
                           lines.back().find(c.expectedKeyLine) != std::string::npos;
    EXPECT_EQ(saidOfKey, c.expectedKeyLine != nullptr) << c.name;
    // The count catches extra lines: the trusted file gives 0, no file gives 1, and a refused file
    // gives 2.
    EXPECT_EQ(lines.size(), (c.expectedLine ? 1u : 0u) + (c.expectedKeyLine ? 1u : 0u)) << c.name;
    fs::remove(path);
  }
  // Owned by someone else.
  write(R"({"publicKeysBase64":[")" + key + R"("]})", 0644);
  // An owner uid one off from the real one makes a well-formed file fail the owner check; the
  // empty sink also shows that logging is optional.
  const auto foreign = BeaconKeys::withConfiguredKeys(builtIn, path, {}, ::geteuid() + 1);
  EXPECT_EQ(foreign.front().publicKeysBase64, builtIn.front().publicKeysBase64);
  fs::remove_all(dir);
}

} // namespace
} // namespace qm
