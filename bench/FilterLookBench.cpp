// The daemon's look at the content filter, which a report of "on" from the
// app repeats every 30 s (at most every 5 s): the kernel's readings that
// decide whether the last full look still stands (one read of the queue
// table, one netlink exchange), against the full look (systemctl and four
// iptables checks). The full look's figure counts the CPU time of the
// programs it runs (children_cpu_us). Meaningful inside scripts/sandbox with
// the system installed and its filter running; elsewhere the readings are
// absent and the full look sees the filter off.
#include "platform/linux/ContentFilterLook.h"
#include "platform/linux/ContentFilterObservation.h"
#include "platform/linux/PosixCommandRunner.h"
#include "platform/linux/SystemdServiceControl.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

namespace {

using namespace qm;

double childrenCpuMicros() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto micros = [](const timeval &t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

void BM_KernelReadings(benchmark::State &bench) {
  bool read = false;
  for (auto _ : bench) {
    const auto fingerprint = platform::ContentFilterLook::kernelFingerprint();
    read = fingerprint.has_value();
    benchmark::DoNotOptimize(fingerprint);
  }
  bench.counters["read"] = read ? 1 : 0;
}
BENCHMARK(BM_KernelReadings)->Unit(benchmark::kMicrosecond);

void BM_FullLook(benchmark::State &bench) {
  platform::PosixCommandRunner commands;
  platform::SystemdServiceControl services(commands);
  bool on = false;
  const double before = childrenCpuMicros();
  for (auto _ : bench) {
    on = platform::contentFilterSeenOn(services, commands, 5);
  }
  bench.counters["on"] = on ? 1 : 0;
  bench.counters["children_cpu_us"] =
      (childrenCpuMicros() - before) / static_cast<double>(bench.iterations());
}
BENCHMARK(BM_FullLook)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
