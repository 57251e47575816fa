/*
 * Turns each request frame into one reply frame: serve reads a body, handleRequest either opens
 * the app or reports the block state, and the JSON goes back compact. The state is read from the
 * container anew for each request and passes the lease gate before blockStateReply shapes it. The
 * pointers in Env are not owned and may be null: an open then replies false, and the lease is
 * judged against a default clock.
 */
#include "safari-handler/SafariWebExtensionHandler.h"

#include "base/files/PathInfo.h"
#include "extension-support/AppBundleEligibility.h"
#include "extension-support/FDWriter.h"
#include "extension-support/NativeMessaging.h"
#include "extension-support/SharedBlockState.h"

#include <filesystem>

namespace qm {

SafariWebExtensionHandler::SafariWebExtensionHandler(Env env) : env_(std::move(env)) {}

json::Json SafariWebExtensionHandler::blockStateReply(bool shouldBlock,
                                                      const std::vector<std::string> &domains,
                                                      const std::optional<std::string> &reason) {
  json::Json reply = json::Json::object();
  reply["shouldBlock"] = shouldBlock;
  // Stored domains and reason are dropped when not blocking, yet all three keys stay in the reply.
  reply["blockedDomains"] = shouldBlock ? domains : std::vector<std::string>{};
  reply["blockReason"] = shouldBlock && reason ? json::Json(*reason) : json::Json(nullptr);
  return reply;
}

json::Json SafariWebExtensionHandler::handleRequest(std::string_view body) const {
  const auto message = json::parse(body);
  // value() needs an object, so that check comes first. The Json default lets a "type" of 5
  // compare unequal instead of failing a conversion.
  const bool openApp = message && message->is_object() &&
                       message->value("type", json::Json()) == json::Json("open_app");
  if (openApp) {
    const auto app = env_.bundles == nullptr
                         ? std::nullopt
                         : AppBundleEligibility::containingAppURL(
                               env_.extensionBundlePath, env_.applicationsDirectory, *env_.bundles);
    // The launcher is reached only with an eligible app; a failed open also gives false.
    const bool ok = app && env_.launcher != nullptr && env_.launcher->open(*app);
    return {{"ok", ok}};
  }
  const auto clock = env_.leaseClock != nullptr ? env_.leaseClock->current() : DaemonLeaseClock{};
  const auto state = SharedBlockState::read(env_.containerDirectory).leaseGated(clock);
  return blockStateReply(state.shouldBlock, state.blockedDomains, state.blockReason);
}

void SafariWebExtensionHandler::serve(int input, int output) const {
  // A browser that stops reading must not hold this program: a reply waits
  // on a full pipe only within the writer's stall budget, then serving ends.
  FDWriter::makeNonBlocking(output);
  FDWriter writer(output, FDWriter::Mode::frames);
  while (const auto body = NativeMessaging::readFrame(input)) {
    if (!writer.write(NativeMessaging::frame(json::compact(handleRequest(*body))))) {
      return;
    }
  }
}

std::optional<std::string>
SafariWebExtensionHandler::extensionBundleOf(const std::string &executablePath) {
  const std::filesystem::path exe(files::canonicalPath(executablePath));
  const auto macos = exe.parent_path();
  const auto contents = macos.parent_path();
  // For "S.appex/Contents/MacOS/handler" both names match and the result is "S.appex".
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") {
    return std::nullopt;
  }
  return contents.parent_path().string();
}

} // namespace qm
