#pragma once

#include "platform/NotificationCenterClient.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

// A notification centre in memory: a settable status, permission requests
// held until the test answers them, and every added request kept in order.
class FakeNotificationCenterClient : public NotificationCenterClient {
public:
  NotificationAuthorizationStatus authorizationStatus() override {
    ++statusReads;
    return status;
  }

  void requestAuthorization(std::function<void()> done) override {
    authorizationRequests.push_back(std::move(done));
  }

  void add(const NotificationRequest &request,
           std::function<void(std::optional<std::string>)> done) override {
    added.push_back(request);
    done(addError);
  }

  bool bodyReadsMarkup() const override { return readsMarkup; }

  // Sets the status the user chose and answers every open request.
  void answerAuthorization(NotificationAuthorizationStatus chosen) {
    status = chosen;
    auto pending = std::move(authorizationRequests);
    authorizationRequests.clear();
    for (auto &done : pending) {
      done();
    }
  }

  NotificationAuthorizationStatus status = NotificationAuthorizationStatus::authorized;
  std::optional<std::string> addError;
  bool readsMarkup = false;
  std::vector<std::function<void()>> authorizationRequests;
  std::vector<NotificationRequest> added;
  int statusReads = 0;
};

} // namespace qm::platform
