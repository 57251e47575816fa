/*
 * Decides whether this launch should replace the running content filter, and carries the decision
 * out. evaluate() gives the latest properties and the once-per-launch state to the policy, logs an
 * answer that differs from the last one, and then settles the launch's wait, requests an
 * activation or leaves things as they are. Callbacks left unset are skipped.
 */
#include "app/setup/LaunchFilterEvaluation.h"

namespace qm {

const char *decisionName(LaunchFilterActivationPolicy::Decision decision) {
  using Decision = LaunchFilterActivationPolicy::Decision;
  switch (decision) {
  case Decision::submit:
    return "submit";
  case Decision::skip:
    return "skip";
  case Decision::retryLater:
    return "retryLater";
  case Decision::alreadySubmitted:
    return "alreadySubmitted";
  }
  return "retryLater";
}

std::string outcomeText(const FilterActivationOutcome &outcome) {
  switch (outcome.kind) {
  case FilterActivationOutcome::Kind::finished:
    return "finished";
  case FilterActivationOutcome::Kind::needsApproval:
    return "needsApproval";
  case FilterActivationOutcome::Kind::failed:
    break;
  }
  // The error is escaped so that a line break inside it cannot split the log line.
  return "failed: " + log::escapeOutside(outcome.error);
}

LaunchFilterEvaluation::Decision LaunchFilterEvaluation::evaluate() {
  // Two sources count: an attempt made here, and a submission the filter manager reports, which
  // may have another origin.
  const bool alreadySubmitted =
      attempted_ || (env_.submittedThisLaunch && env_.submittedThisLaunch());
  const Decision decision = LaunchFilterActivationPolicy::decide(
      env_.freshProperties ? env_.freshProperties() : FilterHealth::FreshProperties{},
      alreadySubmitted);
  if (lastDecision_ != decision) {
    lastDecision_ = decision;
    log(std::string("[MenuBar] launch filter policy: ") + decisionName(decision));
  }
  switch (decision) {
  case Decision::retryLater:
  case Decision::alreadySubmitted:
    break;
  case Decision::skip:
    if (env_.settle) {
      env_.settle({LaunchActivationOutcome::Kind::skipped, false}, kSkippedDetail);
    }
    break;
  case Decision::submit:
    // Set before the call, so an evaluate() reached from inside `activate` cannot submit again. A
    // failed activation does not clear it.
    attempted_ = true;
    if (env_.activate) {
      // Captures a copy of the log sink and not `this`, so the outcome may arrive after this
      // object is gone.
      env_.activate([log = env_.log](const FilterActivationOutcome &outcome) {
        // A launch upgrade skipped by design (no administrator prompt at
        // launch) is no failure; the filter manager has said why already.
        const bool skippedByDesign = outcome.kind == FilterActivationOutcome::Kind::failed &&
                                     outcome.error == FilterManagerReducer::kLaunchSkippedError;
        if (log && !skippedByDesign) {
          log("[MenuBar] launch upgrade request ended: " + outcomeText(outcome));
        }
      });
    }
    break;
  }
  return decision;
}

void LaunchFilterEvaluation::log(const std::string &line) const {
  if (env_.log) {
    env_.log(line);
  }
}

} // namespace qm
