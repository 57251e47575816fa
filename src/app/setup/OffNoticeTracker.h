#pragma once

#include "lock-in/LockInControl.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

namespace OffTransitionNotice {

// The two protections a switched-off notice can be about, in visiting order.
enum class Component { blockingService, contentFilter };

inline constexpr Component kComponents[] = {Component::blockingService, Component::contentFilter};

// Exact match of "blockingService" or "contentFilter".
std::optional<Component> componentFromRaw(std::string_view text);

} // namespace OffTransitionNotice

using OffNoticeComponent = OffTransitionNotice::Component;

// "blockingService", "contentFilter".
std::string_view rawValue(OffNoticeComponent component);
LockInControl lockInControl(OffNoticeComponent component);

// The user-defaults key of the component's last conclusive reading.
std::string lastConclusiveKey(OffNoticeComponent component);
// The identifier every notice of the component shares, so a newer notice
// replaces an older one.
std::string switchedOffNoticeIdentifier(OffNoticeComponent component);

enum class ComponentReading { on, off, inconclusive };

// One component's reading and whether the app itself is changing that
// component right now.
struct ComponentObservation {
  ComponentReading reading = ComponentReading::inconclusive;
  bool suppressed = false;
  bool operator==(const ComponentObservation &) const = default;
};

// Decides, per component, when an on-to-off change deserves a notice. Every
// conclusive change raises the component's generation, so a notice decided
// before a later change is dropped at posting time. In memory only.
struct OffNoticeTracker {
  struct Ticket {
    OffNoticeComponent component = OffNoticeComponent::blockingService;
    int generation = 0;
    bool operator==(const Ticket &) const = default;
  };
  struct Transition {
    // The conclusive reading to store (on or off); none leaves it alone.
    std::optional<ComponentReading> store;
    std::optional<Ticket> ticket;
    bool operator==(const Transition &) const = default;
  };

  std::map<OffNoticeComponent, int> generations;

  int generation(OffNoticeComponent component) const;
  // `previous` is the stored conclusive reading (none when there is none).
  Transition transition(OffNoticeComponent component, std::optional<ComponentReading> previous,
                        ComponentReading current, bool suppressed);
};

// "on" and "off" only; anything else is no conclusive reading yet.
std::optional<ComponentReading> conclusiveFromStored(const std::optional<std::string> &stored);

} // namespace qm
