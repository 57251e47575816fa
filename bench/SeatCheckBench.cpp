// The seat check every CONNECT and every control request makes: whether an
// account is the person at the seat, from logind's files. Read each time,
// against watched for change (the daemon's way).

#include "platform/linux/ConsoleSeatWatch.h"
#include "platform/linux/LinuxUsers.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A stand-in of logind's folder with files as a desktop session has them,
// written a minute ago.
struct LogindFolder {
  std::string root;
  LogindFolder() {
    char pattern[] = "/tmp/qm-seatbench-XXXXXX";
    root = ::mkdtemp(pattern);
    fs::create_directories(root + "/seats");
    fs::create_directories(root + "/sessions");
    write("seats/seat0", "# This is private data. Do not parse.\nIS_SEAT0=1\nCAN_MULTI_SESSION=1\n"
                         "CAN_TTY=1\nCAN_GRAPHICAL=1\nACTIVE=2\nACTIVE_UID=1000\nSESSIONS=2 c1\n"
                         "UIDS=1000 120\n");
    write("sessions/2",
          "# This is private data. Do not parse.\nUID=1000\nUSER=person\nACTIVE=1\nIS_DISPLAY=1\n"
          "STATE=active\nREMOTE=0\nSTOPPING=0\nTYPE=wayland\nORIGINAL_TYPE=wayland\nCLASS=user\n"
          "SCOPE=session-2.scope\nFIFO=/run/systemd/sessions/2.ref\nSEAT=seat0\nTTY=tty2\n"
          "TTY_VALIDITY=from-pam\nSERVICE=gdm-password\nLEADER=1234\nAUDIT=2\nVTNR=2\n"
          "REALTIME=1766640000000000\nMONOTONIC=12345678\nCONTROLLERS=\n"
          "DEVICES=13:64 13:65 226:0 226:1\n");
  }
  ~LogindFolder() { fs::remove_all(root); }
  void write(const std::string &name, const std::string &text) const {
    std::ofstream(root + "/" + name) << text;
    const timespec past[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
    ::utimensat(AT_FDCWD, (root + "/" + name).c_str(), past, 0);
  }
};

void BM_SeatCheckReadEachTime(benchmark::State &state) {
  const LogindFolder folder;
  const qm::platform::LinuxUsers users(folder.root);
  for (auto _ : state) {
    benchmark::DoNotOptimize(users.consoleUid());
  }
}
BENCHMARK(BM_SeatCheckReadEachTime);

void BM_SeatCheckWatched(benchmark::State &state) {
  const LogindFolder folder;
  qm::platform::ConsoleSeatWatch watch(
      std::make_shared<const qm::platform::LinuxUsers>(folder.root));
  for (auto _ : state) {
    benchmark::DoNotOptimize(watch.consoleUid());
  }
}
BENCHMARK(BM_SeatCheckWatched);

} // namespace
