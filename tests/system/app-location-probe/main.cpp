// Prints the install-location context of the running program and its
// verdict as one JSON line, for the system test that copies this program
// into bundles in the sandbox.
//
//   qm-app-location-probe [HOME]

#include "app/shell/AppLocationPolicy.h"
#include "base/json/Json.h"

#include <cstdio>
#include <string>

int main(int argc, char **argv) {
  using namespace qm;
  AppLocationPolicy::ContextInputs inputs;
  if (argc > 1) {
    inputs.home = argv[1];
  }
  const AppLocationPolicy::Context context = AppLocationPolicy::context(inputs);
  const auto reason = AppLocationPolicy::evaluate(context);
  json::Json out = {
      {"bundle", context.resolvedBundlePath},
      {"systemApplications", context.resolvedSystemApplicationsPath},
      {"userApplications", context.resolvedUserApplicationsPath
                               ? json::Json(*context.resolvedUserApplicationsPath)
                               : json::Json()},
      {"readOnly", context.volumeIsReadOnly ? json::Json(*context.volumeIsReadOnly) : json::Json()},
      {"rootOnly", context.bundleChainRootOnly},
      {"verdict", reason ? std::string(AppLocationPolicy::caseName(*reason)) : "eligible"},
  };
  std::puts(json::compact(out).c_str());
  return 0;
}
