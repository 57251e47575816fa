/*
 * Turns a DNS reply into names held per address and gives them back by address until they expire.
 * learn works out the names, their classes and their lifetime without the lock, then remember
 * files them under it for each address. Whenever the lock is released three things must agree: the
 * names in each entry, counts_ per class, and the address's node in ages_ while it holds names of
 * that class. The helpers that add or take names correct counts_ but leave ages_ to settle, which
 * has to run after them; erase does both.
 */
#include "content-filter/dns-learning/HostNameLearner.h"

#include "base/dns/DnsMessage.h"
#include "base/net/ConnectableAddress.h"
#include "base/net/EmbeddedIPv4.h"

#include <algorithm>
#include <limits>

namespace qm {

std::size_t HostNameLearner::learn(std::span<const std::uint8_t> reply, std::uint64_t nowNs,
                                   const Keeps &keeps) {
  const auto message = dns::parseMessage(reply);
  // A truncated reply is dropped whole, since some of its addresses may be missing.
  if (!message || !message->qr || message->opcode != 0 || message->tc || message->rcode != 0 ||
      message->questions.size() != 1) {
    return 0;
  }
  const dns::Question &question = message->questions.front();
  if (question.qclass != dns::kClassIN ||
      (question.type != dns::kTypeA && question.type != dns::kTypeAAAA) || question.name.empty()) {
    return 0;
  }
  // No query is at hand to compare with, so the reply is checked against its own id and question.
  // That still ties the addresses to the name asked for: an answer record owned by an unrelated
  // name teaches nothing.
  const auto answer = dns::validateMessage(reply, message->id, question.name, question.type);
  if (answer.kind != dns::Validated::Kind::answer || answer.addresses.empty()) {
    return 0;
  }
  // The chain from its far end, so that the name asked for is the most
  // recently answered one.
  std::vector<std::string> names;
  const std::vector<std::string> &chain =
      answer.chain.empty() ? std::vector<std::string>{question.name} : answer.chain;
  // Names are compared in canonical form, so one spelled in two cases is held once. For www
  // leading to cdn this gives {cdn, www}, which lookup reads backwards.
  for (auto name = chain.rbegin(); name != chain.rend(); ++name) {
    std::string canonical = dns::canonicalName(*name);
    if (!canonical.empty() && std::find(names.begin(), names.end(), canonical) == names.end()) {
      names.push_back(std::move(canonical));
    }
  }
  // Asked before the lock is taken: the caller's rules are its own business.
  std::vector<Class> classes;
  classes.reserve(names.size());
  for (const std::string &name : names) {
    classes.push_back(keeps && keeps(name) ? kept : other);
  }
  // A TTL of 60 s is raised to 600 s, 3600 s stays as it is, and more than 86400 s is cut to that.
  // A missing TTL counts as 0 and gets the minimum.
  const std::uint64_t lifetime = std::clamp<std::uint64_t>(
      static_cast<std::uint64_t>(answer.ttl.value_or(0)) * 1'000'000'000ULL, minimumLifetimeNs,
      maximumLifetimeNs);
  std::size_t learnt = 0;
  for (const std::string &address : answer.addresses) {
    // An address nobody can connect to (a filtering resolver's 0.0.0.0)
    // leads no flow anywhere, so no flow is judged by its names.
    if (!net::isConnectable(address)) {
      continue;
    }
    // A client handed a mapped address connects over IPv4: its flows carry
    // the address it maps.
    const auto mapped = net::mappedIPv4(address);
    remember(mapped ? *mapped : address, names, classes, nowNs, nowNs + lifetime, keeps);
    ++learnt;
  }
  return learnt;
}

// A name is gone at its expiry instant, not just after it. The address may be left without names
// of a class while its node is still in ages_, so settle has to follow.
void HostNameLearner::dropExpired(Entry &entry, std::uint64_t nowNs) {
  for (std::size_t cls = 0; cls < entry.classes.size(); ++cls) {
    std::vector<Name> &names = entry.classes[cls].names;
    const auto kept = std::remove_if(names.begin(), names.end(),
                                     [&](const Name &name) { return nowNs >= name.expiresNs; });
    counts_[cls] -= static_cast<std::size_t>(names.end() - kept);
    names.erase(kept, names.end());
  }
}

// Puts an address that has gained its first name of a class at the recent end of that class's
// list, and unlinks one that lost its last. An address already listed keeps its place; moving it
// is left to touch.
void HostNameLearner::settle(const std::string &address, Entry &entry) {
  for (std::size_t cls = 0; cls < entry.classes.size(); ++cls) {
    Names &names = entry.classes[cls];
    if (names.names.empty() && names.age) {
      ages_[cls].erase(*names.age);
      names.age.reset();
    } else if (!names.names.empty() && !names.age) {
      ages_[cls].push_back(address);
      names.age = std::prev(ages_[cls].end());
    }
  }
}

// Splicing moves the node without invalidating the iterator stored in the entry, so age needs no
// update.
void HostNameLearner::touch(Entry &entry) {
  for (std::size_t cls = 0; cls < entry.classes.size(); ++cls) {
    if (entry.classes[cls].age) {
      ages_[cls].splice(ages_[cls].end(), ages_[cls], *entry.classes[cls].age);
    }
  }
}

void HostNameLearner::erase(Entries::iterator entry) {
  for (std::size_t cls = 0; cls < entry->second.classes.size(); ++cls) {
    Names &names = entry->second.classes[cls];
    counts_[cls] -= names.names.size();
    if (names.age) {
      ages_[cls].erase(*names.age);
    }
  }
  entries_.erase(entry);
}

bool HostNameLearner::overOthers() const {
  return counts_[other] > bounds_.otherNames || ages_[other].size() > bounds_.otherAddresses;
}

// A name that moves to the kept class does not count towards `count`, so more than `count` names
// may leave the others. It keeps its expiry but joins as the most recent kept name, and may push
// out the address's oldest kept one. place calls back here only for the other class, so the two
// cannot recurse without end.
void HostNameLearner::shedOthers(Entry &entry, std::size_t count, const Keeps &keeps) {
  std::vector<Name> &others = entry.classes[other].names;
  std::size_t shed = 0;
  while (!others.empty() && shed < count) {
    Name oldest = std::move(others.front());
    others.erase(others.begin());
    --counts_[other];
    if (keeps && keeps(oldest.name)) {
      place(entry, kept, std::move(oldest), keeps);
    } else {
      ++shed;
    }
  }
}

// The name must not be held by the entry already, or it would be counted twice; remember removes
// it first. A bound of 0 means the name is silently not held.
void HostNameLearner::place(Entry &entry, Class cls, Name name, const Keeps &keeps) {
  std::vector<Name> &names = entry.classes[cls].names;
  if (bounds_.namesPerAddress == 0 || (cls == kept ? bounds_.keptNames : bounds_.otherNames) == 0) {
    return;
  }
  // Past the bound of one address its least recently answered name of the
  // class goes.
  if (names.size() >= bounds_.namesPerAddress) {
    if (cls == other) {
      shedOthers(entry, 1, keeps);
    } else {
      names.erase(names.begin());
      --counts_[kept];
    }
  }
  names.push_back(std::move(name));
  ++counts_[cls];
}

void HostNameLearner::remember(const std::string &address, std::span<const std::string> names,
                               std::span<const Class> classes, std::uint64_t nowNs,
                               std::uint64_t expiresNs, const Keeps &keeps) {
  std::lock_guard lock(lock_);
  auto found = entries_.try_emplace(address).first;
  Entry &entry = found->second;
  dropExpired(entry, nowNs);
  for (std::size_t i = 0; i < names.size(); ++i) {
    Name answered{names[i], expiresNs};
    // Answered again: counted once, in the class it is in now.
    for (std::size_t cls = 0; cls < entry.classes.size(); ++cls) {
      std::vector<Name> &held = entry.classes[cls].names;
      const auto same = std::find_if(held.begin(), held.end(),
                                     [&](const Name &name) { return name.name == names[i]; });
      if (same != held.end()) {
        // An answer with a shorter TTL never cuts short the time an earlier one gave.
        answered.expiresNs = std::max(same->expiresNs, expiresNs);
        held.erase(same);
        --counts_[cls];
      }
    }
    place(entry, classes[i], std::move(answered), keeps);
  }
  settle(address, entry);
  // Happens when a bound of 0 kept every name out; the entry made above must not stay behind
  // empty.
  if (entry.classes[kept].names.empty() && entry.classes[other].names.empty()) {
    erase(found);
    return;
  }
  touch(entry);
  // Over all, the least recently used address of a class loses its names of
  // that class; the address just answered is the most recently used and
  // never the one.
  const auto shrink = [&](Class cls, const auto &over) {
    // Being over a bound implies the list is not empty, so front() is valid. Each round takes the
    // front address off the list, which ends the loop, at the latest when the address just
    // answered comes to the front.
    while (over() && ages_[cls].front() != address) {
      const auto victim = entries_.find(ages_[cls].front());
      if (cls == other) {
        shedOthers(victim->second, std::numeric_limits<std::size_t>::max(), keeps);
      } else {
        counts_[kept] -= victim->second.classes[kept].names.size();
        victim->second.classes[kept].names.clear();
      }
      settle(victim->first, victim->second);
      if (victim->second.classes[kept].names.empty() &&
          victim->second.classes[other].names.empty()) {
        erase(victim);
      }
    }
  };
  // Others go first because shedding them can move names into the kept class, whose bound is then
  // checked with those included.
  shrink(other, [&] { return overOthers(); });
  shrink(kept, [&] { return counts_[kept] > bounds_.keptNames; });
}

std::vector<std::string> HostNameLearner::lookup(const std::string &address, std::uint64_t nowNs) {
  std::lock_guard lock(lock_);
  const auto found = entries_.find(address);
  if (found == entries_.end()) {
    return {};
  }
  Entry &entry = found->second;
  dropExpired(entry, nowNs);
  settle(found->first, entry);
  if (entry.classes[kept].names.empty() && entry.classes[other].names.empty()) {
    erase(found);
    return {};
  }
  touch(entry);
  std::vector<std::string> names;
  names.reserve(entry.classes[kept].names.size() + entry.classes[other].names.size());
  for (const Names &cls : entry.classes) {
    for (auto name = cls.names.rbegin(); name != cls.names.rend(); ++name) {
      names.push_back(name->name);
    }
  }
  return names;
}

bool HostNameLearner::forgetExpired(std::uint64_t nowNs) {
  std::lock_guard lock(lock_);
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    // Taken before the entry may be erased; erasing from an unordered_map leaves the other
    // iterators valid. Nothing is touched here, so a sweep does not count as a use.
    const auto next = std::next(entry);
    dropExpired(entry->second, nowNs);
    settle(entry->first, entry->second);
    if (entry->second.classes[kept].names.empty() && entry->second.classes[other].names.empty()) {
      erase(entry);
    }
    entry = next;
  }
  return !entries_.empty();
}

std::size_t HostNameLearner::size() const {
  std::lock_guard lock(lock_);
  return entries_.size();
}

std::size_t HostNameLearner::nameCount() const {
  std::lock_guard lock(lock_);
  return counts_[kept] + counts_[other];
}

std::size_t HostNameLearner::keptNameCount() const {
  std::lock_guard lock(lock_);
  return counts_[kept];
}

} // namespace qm
