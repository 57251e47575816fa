/*
 * Packs the state fields behind the effective hard domains into one byte string, compares a state
 * with it, and unpacks it to derive the domains again. forEachSource() sets the order and encoding
 * for three visitors: Counter sizes the buffer, Writer fills it and Matcher checks a state against
 * it. Reader does the reverse by hand, so a field added or moved in one must be added or moved in
 * the other.
 */
#include "daemon/core/HardDomainSources.h"

#include <cstring>
#include <string_view>

namespace qm {

namespace {

// Exactly the fields BlockingState::effectiveHardDomains reads, in one order.
template <typename Bytes> void forEachSource(const BlockingState &state, Bytes &bytes) {
  const auto list = [&bytes](const std::vector<std::string> &names) {
    // The count and the lengths keep different lists apart: {"ab", "c"} gives 2, 2, ab, 1, c,
    // while {"a", "bc"} gives 2, 1, a, 2, bc.
    bytes.number(names.size());
    for (const auto &name : names) {
      bytes.number(name.size());
      bytes.text(name);
    }
  };
  const auto optionalList = [&](const std::optional<std::vector<std::string>> &names) {
    // The flag tells an absent list, written as 0, from an empty one, written as 1 and then a
    // count of 0.
    bytes.number(names ? 1 : 0);
    if (names) {
      list(*names);
    }
  };
  bytes.number(state.shouldBlock ? 1 : 0);
  // Three cases in one number: 0 for unset, 1 for false, 2 for true.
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
      // Copied rather than read through a pointer, since names of any length come before it and
      // the number may be unaligned.
      std::memcpy(&keptValue, kept.data(), sizeof keptValue);
      kept.remove_prefix(sizeof keptValue);
      same = keptValue == value;
    } else {
      // After the first difference the later calls end up here too, so no more kept bytes are
      // compared.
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

// Reads the kept bytes back into the fields they were written from.
class Reader {
public:
  // Reads without checking lengths, so it must be given bytes that Writer produced, and not an
  // empty run.
  explicit Reader(std::string_view kept) : kept_(kept) {}

  void read(BlockingState &state) {
    state.shouldBlock = number() != 0;
    const std::size_t frozen = number();
    state.meteredLaneFrozen = frozen == 0 ? std::nullopt : std::optional<bool>(frozen == 2);
    list(state.blockedDomains);
    list(state.autoTrackDomains);
    optionalList(state.situationBlockedDomains);
    optionalList(state.situationMeteredDomains);
  }

private:
  std::size_t number() {
    std::size_t value = 0;
    std::memcpy(&value, kept_.data(), sizeof value);
    kept_.remove_prefix(sizeof value);
    return value;
  }
  void list(std::vector<std::string> &names) {
    names.resize(number());
    for (auto &name : names) {
      const std::size_t size = number();
      name.assign(kept_.substr(0, size));
      kept_.remove_prefix(size);
    }
  }
  void optionalList(std::optional<std::vector<std::string>> &names) {
    if (number() == 0) {
      names.reset();
      return;
    }
    list(names.emplace());
  }

  std::string_view kept_;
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
  // No bytes means a default-constructed value. Even a state without names writes six numbers, so
  // the two cannot be confused.
  if (bytes_.empty()) {
    return false;
  }
  Matcher matcher{bytes_};
  forEachSource(state, matcher);
  return matcher.same && matcher.kept.empty();
}

std::vector<std::string> HardDomainSources::effectiveHardDomains() const {
  if (bytes_.empty()) {
    return {};
  }
  BlockingState sources;
  Reader(bytes_).read(sources);
  return sources.effectiveHardDomains();
}

} // namespace qm
