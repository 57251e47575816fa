/*
 * Keeps a spendable balance and a set of open web sessions, and answers the daemon's requests
 * about them through handlers registered on a fake backend. An open or a close settles the balance
 * first, then changes the session set, raises the generation and pushes a fresh frame; a heartbeat
 * only checks that its session exists. Nothing ticks in the background: the balance at a moment is
 * worked out from the last settlement whenever a frame is built. One mutex guards the sessions,
 * balance, generation and backend pointer, and methods ending in Locked expect the caller to hold
 * it.
 */
#include "support/fake-backend/MeteredWebSessions.h"

#include "base/log/LogLine.h"
#include "platform/linux/LinuxClocks.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

namespace qm::fakes {

namespace {

// A value from the daemon's request, quoted and escaped for the log.
std::string forLog(const nlohmann::json &value) { return value.dump(); }

// A member of the request's JSON object; null when absent or not JSON.
nlohmann::json field(const RecordedRequest &request, const char *key) {
  // Parsing with exceptions off turns a malformed body into a discarded value, which is not an
  // object and so ends as null.
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  return body.is_object() ? body.value(key, nlohmann::json()) : nlohmann::json();
}

std::string coinsText(double coins) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", coins);
  return text;
}

double wallSeconds() {
  return static_cast<double>(platform::LinuxClocks::shared()->wallNs()) / 1e9;
}

// Seconds since 1970 as a frame's date, to the millisecond.
std::string frameDate(double seconds) {
  // The cast drops the fraction, which becomes the milliseconds: 1.5 gives
  // 1970-01-01T00:00:01.500Z.
  const auto whole = static_cast<std::time_t>(seconds);
  const int millis = static_cast<int>((seconds - static_cast<double>(whole)) * 1000);
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", text, millis);
  return out;
}

} // namespace

MeteredWebSessions::MeteredWebSessions(nlohmann::json policy, std::vector<std::string> domains,
                                       std::FILE *log)
    : policy_(std::move(policy)), domains_(std::move(domains)), log_(log) {
  // A metered site opens only while blocking is lifted; the blocked lists
  // stay hard-blocked all the same.
  policy_["should_block"] = false;
  // These keys replace whatever the caller's policy held, while a user_id already there is kept.
  policy_["auto_track_domains"] = domains_;
  policy_["metered_should_serve"] = domains_;
  policy_["web_metering_owner"] = "daemon";
  // Capabilities are minted for a synced account.
  if (!policy_.contains("user_id")) {
    policy_["user_id"] = 42;
  }
  // A policy without energy starts at zero, so its sessions open but spend nothing.
  balance_ = policy_.value("energy", 0.0);
  balanceAt_ = wallSeconds();
}

// The handlers capture this object, so it must outlive their use by the backend.
void MeteredWebSessions::serve(FakeBackend &backend) {
  {
    std::lock_guard lock(mutex_);
    backend_ = &backend;
  }
  backend.respond("GET", FakeBackend::blockingStatePath,
                  [this](const RecordedRequest &) { return FakeReply::json(blockingState()); });
  backend.respond("POST", "/tasks/auto-track/",
                  [this](const RecordedRequest &request) { return open(request); });
  backend.respond("POST", "/tasks/auto-track/heartbeat/",
                  [this](const RecordedRequest &request) { return heartbeat(request); });
  backend.respond("POST", "/tasks/auto-track/close/",
                  [this](const RecordedRequest &request) { return close(request); });
}

nlohmann::json MeteredWebSessions::blockingState() const {
  std::lock_guard lock(mutex_);
  return frameLocked(wallSeconds());
}

nlohmann::json MeteredWebSessions::frameLocked(double now) const {
  nlohmann::json frame = policy_;
  frame["state_gen"] = stateGen_;
  frame["active_sessions"] = activeSessionsLocked();
  const double balance = balanceLocked(now);
  // The rate drops to zero once the balance is used up, even with sessions still open; otherwise a
  // reader would carry it below zero.
  const bool spending = !sessions_.empty() && balance > 0;
  frame["energy"] = balance;
  frame["energy_base"] = balance;
  frame["energy_base_time"] = frameDate(now);
  // Coins per second, negative while spending: 1 coin a minute is -1/60.
  frame["energy_rate"] = spending ? -kCoinsPerMinute / 60 : 0.0;
  return frame;
}

// The rate is flat however many sessions are open. From 5 coins, 90 seconds leave 5 - 90 * 1 / 60
// = 3.5, and 600 seconds leave 0. The inner max keeps a wall clock set backwards from adding
// coins.
double MeteredWebSessions::balanceLocked(double now) const {
  if (sessions_.empty()) {
    return balance_;
  }
  return std::max(0.0, balance_ - std::max(0.0, now - balanceAt_) * kCoinsPerMinute / 60);
}

// Moving the start time along with the balance keeps the same seconds from being charged twice,
// and keeps idle time from being charged to the next session.
void MeteredWebSessions::settleLocked(double now) {
  balance_ = balanceLocked(now);
  balanceAt_ = now;
}

void MeteredWebSessions::pushLocked(double now) {
  // Before serve there is no stream to push to, and the generation stays as it was.
  if (backend_ == nullptr) {
    return;
  }
  // A frame newer than the open's or close's answer, which carries its own.
  ++stateGen_;
  backend_->events().pushEnvelope("blocking_state_changed", frameLocked(now));
}

FakeReply MeteredWebSessions::open(const RecordedRequest &request) {
  const auto domain = field(request, "domain");
  if (!domain.is_string()) {
    logLine("auto-track OPEN without a web domain refused");
    return FakeReply::json({{"refused", "not a web open"}, {"should_block", false}});
  }
  const std::string name = domain.get<std::string>();
  std::lock_guard lock(mutex_);
  // The match is exact, so a subdomain or another letter case is refused. A refusal leaves the
  // balance, sessions and generation alone.
  if (std::find(domains_.begin(), domains_.end(), name) == domains_.end()) {
    logLine("web OPEN for " + forLog(name) + " refused: not metered");
    return FakeReply::json({{"refused", "not metered"}, {"should_block", false}});
  }
  const double now = wallSeconds();
  settleLocked(now);
  const std::string id = "web-session-" + std::to_string(++opened_);
  // The counter only grows, so ids are not reused, and opening one domain twice makes two
  // sessions.
  sessions_[id] = name;
  ++stateGen_;
  logLine("web OPEN for " + forLog(name) + ": session " + id + " opened (state_gen " +
          std::to_string(stateGen_) + "), spending " + coinsText(kCoinsPerMinute) +
          " coin(s) a minute from " + coinsText(balance_));
  // Built before the push so that it carries the lower generation: the first open answers with 2
  // and pushes 3.
  FakeReply reply = FakeReply::json({{"session_id", id},
                                     {"should_block", false},
                                     {"metered_should_serve", domains_},
                                     {"state_gen", stateGen_},
                                     {"active_sessions", activeSessionsLocked()}});
  pushLocked(now);
  return reply;
}

FakeReply MeteredWebSessions::heartbeat(const RecordedRequest &request) {
  const auto id = field(request, "session_id");
  std::lock_guard lock(mutex_);
  // The type is checked first because get would throw on an id that is not a string.
  if (!id.is_string() || !sessions_.contains(id.get<std::string>())) {
    logLine("web heartbeat for " + forLog(id) + ": no such open session");
    return FakeReply::json({{"detail", "Not found."}}, 404);
  }
  logLine("web heartbeat for session " + id.get<std::string>());
  return FakeReply::json(nlohmann::json::object());
}

FakeReply MeteredWebSessions::close(const RecordedRequest &request) {
  const auto id = field(request, "session_id");
  const auto reason = field(request, "reason");
  std::lock_guard lock(mutex_);
  if (!id.is_string() || !sessions_.contains(id.get<std::string>())) {
    // A repeated CLOSE: the session is closed all the same.
    logLine("web CLOSE for " + forLog(id) + ": already closed");
    return FakeReply::json(nlohmann::json::object());
  }
  const double now = wallSeconds();
  // What the sessions spent up to now, the closing one among them.
  settleLocked(now);
  // Erasing before settling would lose the last session's spending, since an empty set returns the
  // stored balance unchanged: 5 coins after 120 seconds would stay 5 instead of 3.
  sessions_.erase(id.get<std::string>());
  ++stateGen_;
  logLine("web CLOSE for session " + id.get<std::string>() + " (reason " + forLog(reason) +
          "): closed (state_gen " + std::to_string(stateGen_) + "), " + coinsText(balance_) +
          " coin(s) left");
  pushLocked(now);
  // The reason it recorded, as the backend answers.
  return FakeReply::json(reason.is_string() ? nlohmann::json{{"close_reason", reason}}
                                            : nlohmann::json::object());
}

nlohmann::json MeteredWebSessions::activeSessionsLocked() const {
  // Starts as an array so that no sessions serialise as [] and not null.
  nlohmann::json sessions = nlohmann::json::array();
  // The map orders ids as text, so web-session-10 comes before web-session-2.
  for (const auto &[id, domain] : sessions_) {
    sessions.push_back({{"id", id}, {"is_web", true}, {"tracked_ref", domain}});
  }
  return sessions;
}

void MeteredWebSessions::logLine(const std::string &line) const {
  const std::string stamped =
      log::stampedLine(platform::LinuxClocks::shared()->wallNs(), "fake backend: " + line);
  std::fprintf(log_, "%s\n", stamped.c_str());
  // Flushed at once so that each exchange shows in the log as it happens, even when the stream is
  // buffered.
  std::fflush(log_);
}

} // namespace qm::fakes
