// What a user runs to hold back the judging of a fresh copy: decoys of a
// program, each mapped executable by a process of its own, touched every
// second.
//
//   qm-decoy-mapper FOLDER COUNT PROGRAM READY
//
// Writes COUNT decoys of PROGRAM into FOLDER (d0, d1, ...): its size, its
// first and last pages, no holes, two bytes of every other page changed (a copy
// changed in a few pages is still the program). Each is
// mapped by a child that lives as long as this process. Once all are mapped,
// READY is made, and every decoy is touched every second.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool readAll(const char *path, std::string &bytes) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      ::close(fd);
      return got == 0;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

bool writeAll(const std::string &path, const std::string &bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) {
    return false;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return ::close(fd) == 0;
}

void make(const char *path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: qm-decoy-mapper FOLDER COUNT PROGRAM READY\n");
    return 2;
  }
  const std::string folder = argv[1];
  const int count = std::atoi(argv[2]);
  std::string program;
  if (!readAll(argv[3], program) || program.size() < 3 * 4096) {
    std::fprintf(stderr, "qm-decoy-mapper: cannot read a program of three pages or more\n");
    return 1;
  }
  // Ended children need no reaping.
  ::signal(SIGCHLD, SIG_IGN);
  std::vector<std::string> decoys;
  for (int i = 0; i < count; ++i) {
    std::string bytes = program;
    for (std::size_t page = 4096; page + 4096 < bytes.size(); page += 4096) {
      for (const std::size_t at : {page + 100, page + 3500}) {
        bytes[at] ^= static_cast<char>(1 + (i + static_cast<int>(page / 4096)) % 127);
      }
    }
    const std::string path = folder + "/d" + std::to_string(i);
    if (!writeAll(path, bytes)) {
      std::fprintf(stderr, "qm-decoy-mapper: cannot write %s\n", path.c_str());
      return 1;
    }
    int mapped[2];
    if (::pipe2(mapped, O_CLOEXEC) != 0) {
      return 1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 ||
          ::mmap(nullptr, bytes.size(), PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) == MAP_FAILED) {
        ::_exit(1);
      }
      ::close(fd);
      (void)!::write(mapped[1], "m", 1);
      for (;;) {
        ::pause();
      }
    }
    ::close(mapped[1]);
    char byte = 0;
    const bool ok = child > 0 && ::read(mapped[0], &byte, 1) == 1;
    ::close(mapped[0]);
    if (!ok) {
      std::fprintf(stderr, "qm-decoy-mapper: decoy %d was not mapped\n", i);
      return 1;
    }
    decoys.push_back(path);
  }
  make(argv[4]);
  for (;;) {
    for (const auto &decoy : decoys) {
      ::utimensat(AT_FDCWD, decoy.c_str(), nullptr, 0);
    }
    ::sleep(1);
  }
}
