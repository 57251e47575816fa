// What an ordinary user can run to take every free process id: threads,
// started until no more can be and again whenever one is freed, each asleep
// until the program is killed. Once a start first fails it writes
// "full N" (N threads held) to REPORT.
//
//   qm-process-id-holder REPORT
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

namespace {

void *sleepForever(void *) {
  for (;;) {
    ::pause();
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fputs("usage: qm-process-id-holder REPORT\n", stderr);
    return 64;
  }
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, 64 * 1024);
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  long held = 0;
  bool reported = false;
  for (;;) {
    pthread_t thread;
    if (::pthread_create(&thread, &attributes, sleepForever, nullptr) == 0) {
      ++held;
      continue;
    }
    if (!reported) {
      if (std::FILE *report = std::fopen(argv[1], "w")) {
        std::fprintf(report, "full %ld\n", held);
        std::fclose(report);
      }
      reported = true;
    }
    const timespec pause{0, 5'000'000};
    ::nanosleep(&pause, nullptr);
  }
}
