#pragma once

#include "base/json/Json.h"
#include "extension-support/DaemonLeaseClock.h"
#include "platform/AppLauncher.h"
#include "platform/BundleInfo.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Answers each message of the web extension with exactly one reply: "open_app"
// opens the app when it is eligible, anything else gets the block state,
// trusted only while the daemon's lease in it is live. Keeps no state between
// messages and writes no log.
class SafariWebExtensionHandler {
public:
  struct Env {
    std::optional<std::string> containerDirectory;
    std::string extensionBundlePath; // the ".appex" folder this program runs from
    std::string applicationsDirectory;
    const DaemonLeaseClock::Source *leaseClock = nullptr;
    const platform::BundleInfo *bundles = nullptr;
    platform::AppLauncher *launcher = nullptr;
  };

  explicit SafariWebExtensionHandler(Env env);

  // The reply to one message body, which may be anything.
  json::Json handleRequest(std::string_view body) const;

  // Answers every frame of `input` with one frame on `output` until the input
  // ends, a length is out of range, the output is gone or a reply stalls on a
  // full output past the writer's budget. Makes `output` non-blocking.
  void serve(int input, int output) const;

  static json::Json blockStateReply(bool shouldBlock, const std::vector<std::string> &domains,
                                    const std::optional<std::string> &reason);

  // The ".appex" folder of an executable at "<x>.appex/Contents/MacOS/<name>".
  static std::optional<std::string> extensionBundleOf(const std::string &executablePath);

private:
  Env env_;
};

} // namespace qm
