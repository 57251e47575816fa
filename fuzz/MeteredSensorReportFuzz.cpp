// The browser sensors' report path over any request a native host may send:
// the control request reader, the verbs' argument readers, the report bounds
// and the sensor records the accepted reports and goodbyes build up.
#include "daemon/autotrack/MeteredSensors.h"
#include "daemon/control/DaemonRequest.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static qm::MeteredSensors::Instances sensors = qm::MeteredSensors::noInstances();
  static double now = 0;
  now += 7;
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  const auto parsed = qm::DaemonRequest::parse(bytes);
  const auto *request = std::get_if<qm::DaemonRequest::Verb>(&parsed);
  if (request == nullptr) {
    return 0;
  }
  const std::set<std::string> held{"video.example"};
  if (request->verb == qm::DaemonVerb::meteredOpenSet) {
    auto report = qm::MeteredOpenSetArguments::read(request->arguments);
    // Two accounts, the one chosen by the input's length.
    report.account = 1000 + static_cast<std::uint32_t>(size % 2);
    if (!qm::MeteredSensors::reportProblem(report)) {
      qm::MeteredSensors::ingestFrame(sensors, report, now, held);
    }
  } else if (request->verb == qm::DaemonVerb::meteredSensorGone) {
    if (const auto gone = qm::MeteredSensorGoneArguments::read(request->arguments);
        gone && !qm::MeteredSensors::goneProblem(gone->instance)) {
      qm::MeteredSensors::ingestGone(sensors, 1000 + static_cast<std::uint32_t>(size % 2),
                                     gone->instance, gone->maxSeq, now);
    }
  }
  qm::MeteredSensors::prune(sensors, now);
  (void)qm::MeteredSensors::openParents(
      sensors, [](const std::string &host) { return !host.starts_with("hard."); });
  (void)qm::MeteredSensors::holdViews(sensors);
  return 0;
}
