/*
 * Compares a component's new reading with its stored one and answers what to store and whether a
 * notice is due. A ticket carries the generation it was issued at, to be compared with
 * generation() before posting. The rawValue spellings also build the storage key and notice
 * identifier, so changing one orphans readings already stored.
 */
#include "app/setup/OffNoticeTracker.h"

namespace qm {

std::string_view rawValue(OffNoticeComponent component) {
  return component == OffNoticeComponent::blockingService ? "blockingService" : "contentFilter";
}

std::optional<OffNoticeComponent> OffTransitionNotice::componentFromRaw(std::string_view text) {
  for (const OffNoticeComponent component : kComponents) {
    if (rawValue(component) == text) {
      return component;
    }
  }
  return std::nullopt;
}

LockInControl lockInControl(OffNoticeComponent component) {
  return component == OffNoticeComponent::blockingService ? LockInControl::blockingService
                                                          : LockInControl::contentFilter;
}

std::string lastConclusiveKey(OffNoticeComponent component) {
  return "qm.lastConclusive." + std::string(rawValue(component));
}

std::string switchedOffNoticeIdentifier(OffNoticeComponent component) {
  return "qm-switched-off-" + std::string(rawValue(component));
}

int OffNoticeTracker::generation(OffNoticeComponent component) const {
  const auto it = generations.find(component);
  return it == generations.end() ? 0 : it->second;
}

OffNoticeTracker::Transition OffNoticeTracker::transition(OffNoticeComponent component,
                                                          std::optional<ComponentReading> previous,
                                                          ComponentReading current,
                                                          bool suppressed) {
  // An inconclusive reading stores nothing, so on, inconclusive, off still ends in a ticket: the
  // stored reading is still on when off arrives.
  if (current == ComponentReading::inconclusive || previous == current) {
    return {};
  }
  // Raised even when no ticket follows, so that a change back to on outdates an earlier ticket. A
  // component without an entry starts at 0 and gets 1 here.
  const int next = ++generations[component];
  Transition result{current, std::nullopt};
  if (previous == ComponentReading::on && current == ComponentReading::off && !suppressed) {
    result.ticket = Ticket{component, next};
  }
  return result;
}

std::optional<ComponentReading> conclusiveFromStored(const std::optional<std::string> &stored) {
  if (stored == "on") {
    return ComponentReading::on;
  }
  if (stored == "off") {
    return ComponentReading::off;
  }
  return std::nullopt;
}

} // namespace qm
