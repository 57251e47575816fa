#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qm {

// The app's lock-in requests to the backend: the observation post and the
// strict-mode fetch, both authenticated with the lock-in token.
class LockInAppTransport {
public:
  struct Request {
    std::string method = "GET";
    std::string url;
    std::string token;
    // A JSON body (sent as "application/json"); none for a GET.
    std::optional<std::string> body;
  };
  struct Answer {
    // Absent when no HTTP answer arrived.
    std::optional<int> status;
    std::optional<std::string> body;
  };
  using Completion = std::function<void(Answer)>;

  virtual ~LockInAppTransport() = default;

  // Returns at once; the completion runs exactly once, on any thread.
  virtual void send(Request request, Completion completion) = 0;
};

} // namespace qm
