// Stands for the app in the filter-report system test: builds filter-health
// reports as the app does, on the real continuous clock, sends each with a
// "get_status" request and prints the daemon's "filter_health_result", one
// line per request ("(no result)" and the reply when there is none). The
// last request repeats the first report, which the daemon must find older.
//
//   qm-filter-report-probe SOCKET
#include "app/device-setup/DaemonClient.h"
#include "app/device-setup/DaemonSocketExchange.h"
#include "app/health/FilterHealthReport.h"
#include "platform/linux/LinuxClocks.h"

#include <cstdio>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fputs("usage: qm-filter-report-probe SOCKET\n", stderr);
    return 64;
  }
  const auto clocks = qm::platform::LinuxClocks::shared();
  const qm::DaemonSocketExchange exchange(
      {.socketPath = argv[1], .nowNs = [clocks] { return clocks->uptimeNs(); }});

  // An app that has just seen its filter running and switched on.
  const double now = clocks->continuousSeconds();
  qm::FilterHealth filter;
  filter.recordProperties({{true, false, false, "1.1.0", "110"}}, now);
  filter.recordConfig(true, false, now);

  qm::FilterHealthReportSequence sequence;
  const qm::json::Json first = sequence.makeReport(filter, now, clocks->continuousNs());
  const qm::json::Json second = sequence.makeReport(filter, now, clocks->continuousNs());
  for (const qm::json::Json &report : {first, second, first}) {
    const auto reply = exchange(qm::DaemonClient::statusRequest(report));
    if (!reply.ok()) {
      std::puts("(no reply)");
      continue;
    }
    // Without a result, the reply itself says why (an error from the daemon).
    const auto result = qm::json::optionalString(reply.value(), "filter_health_result");
    std::puts(result ? result->c_str()
                     : ("(no result) " + qm::json::compact(reply.value()).substr(0, 300)).c_str());
  }
  return 0;
}
