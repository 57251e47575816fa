/*
 * Gives the backend tests their shared setup and the helpers that take a nested result apart. A
 * test prepares replies on `backend`, calls through client(), then reads loggedLines(); clients
 * made by one test share its HTTP client and log.
 */
#pragma once

// A BackendSync talking to an in-process fake backend on 127.0.0.1 over the
// real HTTP client, with its log lines collected.

#include "daemon/backend/BackendSync.h"
#include "platform/linux/CurlHttpClient.h"
#include "support/FakeBackend.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qm::testing {

class BackendSyncTest : public ::testing::Test {
protected:
  // The log callback captures the fixture, so a client must not outlive the test that made it.
  BackendSync client(std::string baseURL, BackendSync::Limits limits = {5, 10}) {
    return BackendSync(std::move(baseURL), http, limits, [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    });
  }
  BackendSync client() { return client(backend.baseURL()); }

  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> loggedLines() {
    std::lock_guard lock(mutex);
    return lines;
  }
  void clearLines() {
    std::lock_guard lock(mutex);
    lines.clear();
  }

  fakes::FakeBackend backend;
  std::shared_ptr<platform::CurlHttpClient> http = std::make_shared<platform::CurlHttpClient>();
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Unwraps two layers, the result and then its error, and gives null for a success or another kind
// of error. The pointer points into `result`, which must outlive it.
template <class T> const SyncError *syncError(const BackendResult<T> &result) {
  const auto *error = std::get_if<BackendError>(&result);
  return error ? std::get_if<SyncError>(error) : nullptr;
}

template <class T> const platform::HttpError *transportError(const BackendResult<T> &result) {
  const auto *error = std::get_if<BackendError>(&result);
  return error ? std::get_if<platform::HttpError>(error) : nullptr;
}

template <class T> bool isDecodeFailure(const BackendResult<T> &result) {
  const auto *error = std::get_if<BackendError>(&result);
  return error && std::holds_alternative<DecodeFailure>(*error);
}

template <class T> bool isBadResponse(const BackendResult<T> &result, int status) {
  const auto *error = syncError(result);
  return error && *error == SyncError::badResponse(status);
}

} // namespace qm::testing
