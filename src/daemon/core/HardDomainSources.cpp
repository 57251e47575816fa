#include "daemon/core/HardDomainSources.h"

#include <cstring>
#include <string_view>

namespace qm {

namespace {

// Exactly the fields BlockingState::effectiveHardDomains reads, in one order.
template <typename Bytes> void forEachSource(const BlockingState &state, Bytes &bytes) {
  const auto list = [&bytes](const std::vector<std::string> &names) {
    bytes.number(names.size());
    for (const auto &name : names) {
      bytes.number(name.size());
      bytes.text(name);
    }
  };
  const auto optionalList = [&](const std::optional<std::vector<std::string>> &names) {
    bytes.number(names ? 1 : 0);
    if (names) {
      list(*names);
    }
  };
  bytes.number(state.shouldBlock ? 1 : 0);
  bytes.number(state.meteredLaneFrozen ? (*state.meteredLaneFrozen ? 2 : 1) : 0);
  list(state.blockedDomains);
  list(state.autoTrackDomains);
  optionalList(state.situationBlockedDomains);
  optionalList(state.situationMeteredDomains);
}

// How many bytes the writer will take, so it allocates once.
struct Counter {
  std::size_t size = 0;
  void number(std::size_t) { size += sizeof(std::size_t); }
  void text(std::string_view name) { size += name.size(); }
};

struct Writer {
  std::string &out;
  void number(std::size_t value) {
    out.append(reinterpret_cast<const char *>(&value), sizeof value);
  }
  void text(std::string_view name) { out.append(name); }
};

// Reads the kept bytes along, without building the state's.
struct Matcher {
  std::string_view kept;
  bool same = true;
  void number(std::size_t value) {
    std::size_t keptValue = 0;
    if (same && kept.size() >= sizeof keptValue) {
      std::memcpy(&keptValue, kept.data(), sizeof keptValue);
      kept.remove_prefix(sizeof keptValue);
      same = keptValue == value;
    } else {
      same = false;
    }
  }
  void text(std::string_view name) {
    if (same && kept.size() >= name.size()) {
      same = std::memcmp(kept.data(), name.data(), name.size()) == 0;
      kept.remove_prefix(name.size());
    } else {
      same = false;
    }
  }
};

} // namespace

HardDomainSources::HardDomainSources(const BlockingState &state) {
  Counter counter;
  forEachSource(state, counter);
  bytes_.reserve(counter.size);
  Writer writer{bytes_};
  forEachSource(state, writer);
}

bool HardDomainSources::matches(const BlockingState &state) const {
  if (bytes_.empty()) {
    return false;
  }
  Matcher matcher{bytes_};
  forEachSource(state, matcher);
  return matcher.same && matcher.kept.empty();
}

} // namespace qm
