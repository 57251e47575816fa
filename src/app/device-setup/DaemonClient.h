#pragma once

#include "app/device-setup/BlockingStatus.h"
#include "app/device-setup/DaemonError.h"
#include "app/device-setup/RemovalSnapshot.h"
#include "base/dispatch/SerialQueue.h"
#include "base/json/Json.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qm {

// What the removal view asks the daemon for.
struct RemovalCommand {
  enum class Kind { queue, cancel };
  Kind kind = Kind::queue;
  std::string account;
  std::uint64_t expectedActionId = 0; // cancel only

  static RemovalCommand queue(std::string account) { return {Kind::queue, std::move(account), 0}; }
  static RemovalCommand cancel(std::uint64_t actionId, std::string account) {
    return {Kind::cancel, std::move(account), actionId};
  }
};

// The app's only channel to the root daemon. Every request opens a new
// connection, and requests run one at a time on the client's own serial
// queue, never on the caller's thread; completions run on that queue too, so
// callers hop back to their own queue before touching their state. The
// client never retries: retry and back-off belong to its callers.
class DaemonClient {
public:
  // One exchange: request object in, reply object (or the failure) out.
  using Transport = std::function<DaemonResult<json::Json>(const json::Json &request)>;
  template <class T> using Completion = std::function<void(DaemonResult<T>)>;

  struct Env {
    Transport transport;                          // production: DaemonSocketExchange
    std::function<void(const std::string &)> log; // production: standard error
  };

  // The production client: the control socket, on "com.corvanta.daemon-client".
  static std::shared_ptr<DaemonClient> create();
  DaemonClient(Env env, std::shared_ptr<dispatch::SerialQueue> queue);

  void getStatus(std::optional<json::Json> filterHealth, Completion<BlockingStatus> done);
  void setAuthToken(std::string token, std::string deviceId, Completion<DaemonDone> done);
  void sendRemovalRequest(const RemovalCommand &command,
                          Completion<std::optional<RemovalSnapshot>> done);
  void forceSync(Completion<DaemonDone> done);
  void send(json::Json request, Completion<json::Json> done);

  // The request objects, for the verbs above.
  static json::Json statusRequest(const std::optional<json::Json> &filterHealth);
  static json::Json authTokenRequest(const std::string &token, const std::string &deviceId);
  static json::Json removalRequest(const RemovalCommand &command);

  // "error" wins (its value as text); else "ok" must be the Boolean true.
  static std::optional<DaemonError> checkOK(const json::Json &reply);

private:
  template <class T, class Judge>
  void exchange(json::Json request, Completion<T> done, Judge judge);

  Env env_;
  std::shared_ptr<dispatch::SerialQueue> queue_;
};

} // namespace qm
