#include "platform/linux/secret/LibsecretSecretStore.h"

#include "platform/linux/secret/PrivateSessionBus.h"

#include <filesystem>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace qm::platform {
namespace {

const SecretStore::Item kItem{"com.corvanta.mac", "deviceInstallId"};

TEST(LibsecretSecretStoreTest, NoSecretServiceReadsAsUnavailableAndTakesNothing) {
  testing::PrivateSessionBus bus;
  LibsecretSecretStore keyring;
  EXPECT_EQ(keyring.read(kItem).outcome, SecretStore::Outcome::unavailable);
  EXPECT_FALSE(keyring.add(kItem, "ID"));
  EXPECT_FALSE(keyring.update(kItem, "ID"));
  EXPECT_FALSE(keyring.remove(kItem)) << "an unasked keyring may still hold the item";
}

// A bus that takes the connection and never says a word: the caller is let
// go after the store's time-out. Last in this file: the hung connection
// stays behind in this process.
TEST(LibsecretSecretStoreTest, SilentBusLetsTheCallerGo) {
  std::string folder = ::testing::TempDir() + "silent-XXXXXX";
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const std::string path = folder + "/bus";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);

  LibsecretSecretStore keyring(0.1);
  EXPECT_EQ(keyring.read(kItem).outcome, SecretStore::Outcome::unavailable);
  EXPECT_FALSE(keyring.add(kItem, "ID"));
  std::filesystem::remove_all(folder);
}

} // namespace
} // namespace qm::platform
