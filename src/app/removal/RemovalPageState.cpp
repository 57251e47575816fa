/*
 * Turns a RemovalShell into the JSON object the page reads, and that object into a line of script
 * that raises an event. shownSnapshot decides first whether the stored snapshot may be shown at
 * all; the state word and the members both follow from that one choice, so they cannot disagree.
 */
#include "app/removal/RemovalPageState.h"

namespace qm::RemovalPageState {

namespace {

const char *stateName(RemovalSnapshot::State state) {
  switch (state) {
  case RemovalSnapshot::State::none:
    return "none";
  case RemovalSnapshot::State::pending:
    return "pending";
  case RemovalSnapshot::State::committed:
    return "committed";
  case RemovalSnapshot::State::finishing:
    return "finishing";
  }
  return "none";
}

template <class T> json::Json orNull(const std::optional<T> &value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

// The result points into `shell` and lives no longer than it. After a failed poll `daemonReplied`
// is false, so a stored snapshot stays hidden unless `appGone` is set.
const RemovalSnapshot *shownSnapshot(const RemovalShell &shell) {
  if (shell.daemonGone && shell.sawCommit) {
    return nullptr;
  }
  return (shell.daemonReplied || shell.appGone) && shell.snapshot ? &*shell.snapshot : nullptr;
}

} // namespace

std::string stateWord(const RemovalShell &shell) {
  // Tested before the snapshot, because shownSnapshot gives null in this case too and the word
  // would otherwise be "unavailable".
  if (shell.daemonGone && shell.sawCommit) {
    return "removed";
  }
  if (const RemovalSnapshot *shown = shownSnapshot(shell)) {
    return stateName(shown->state);
  }
  return "unavailable";
}

json::Json make(const RemovalShell &shell, bool filterRemovable) {
  const RemovalSnapshot *shown = shownSnapshot(shell);
  const RemovalSnapshot none;
  const RemovalSnapshot &s = shown ? *shown : none;
  json::Json page = json::Json::object();
  page["schema"] = 1;
  page["state"] = stateWord(shell);
  page["origin"] = shown ? orNull(s.origin) : nullptr;
  page["expiresAt"] = shown ? orNull(s.expiresAt) : nullptr;
  page["actionId"] = shown ? orNull(s.actionId) : nullptr;
  page["queueError"] = shown ? orNull(s.queueError) : nullptr;
  page["account"] = shown ? orNull(s.account) : nullptr;
  page["requesting"] = shown && s.requesting;
  page["filterRemovable"] = filterRemovable;
  // The members above are present as null when unknown; this one and the flags below are left out
  // instead.
  if (shown && s.finishingBy) {
    page["finishingBy"] = *s.finishingBy;
  }
  if (shown && s.blockingOff) {
    page["blockingOff"] = true;
  }
  // The daemon refuses this app, which can ask for nothing; what it shows is
  // what the refusal still told, or else the last it knew.
  if (shell.appGone) {
    page["appMissing"] = true;
    if (shown && !shell.toldWhileRefused) {
      page["lastKnown"] = true;
    }
  }
  return page;
}

std::optional<std::string> script(const json::Json &pageState) {
  std::string text;
  try {
    // Objects keep their keys sorted, so equal states give equal texts.
    text = pageState.dump();
  } catch (const json::Json::exception &) {
    // If the state cannot be written as text, the caller gets no script rather than a broken one.
    return std::nullopt;
  }
  return "window.dispatchEvent(new CustomEvent('quillmarch_removal_state', { detail: " + text +
         " }));";
}

} // namespace qm::RemovalPageState
