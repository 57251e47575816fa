#include "content-filter/dns-learning/LearntHostNames.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qm {

namespace {

// A full table is swept for accounts whose names all lapsed no more often:
// an account refused for want of a table asks again within seconds.
constexpr std::uint64_t sweepIntervalNs = 1'000'000'000ULL;

} // namespace

LearntHostNames::Table LearntHostNames::findTable(Account account) const {
  std::lock_guard lock(lock_);
  const Table *found = accounts_.find(account);
  return found == nullptr ? nullptr : *found;
}

void LearntHostNames::sweep(std::unique_lock<std::mutex> &lock, std::uint64_t nowNs) {
  // Swept with the lock let go, so that no other account's flows wait for
  // the sweep. A table is let go only if it is still empty once the lock is
  // back, and no thread holds it (copies are made only under the lock): one
  // about to learn into it would lose what it learns.
  std::vector<std::pair<Account, Table>> tables;
  accounts_.forEach(
      [&](Account account, const Table &table) { tables.emplace_back(account, table); });
  lock.unlock();
  std::erase_if(tables, [&](const auto &entry) { return entry.second->forgetExpired(nowNs); });
  lock.lock();
  for (auto &[account, table] : tables) {
    const Table *found = accounts_.find(account);
    if (found != nullptr && *found == table && table.use_count() == 2 &&
        !table->forgetExpired(nowNs)) {
      table.reset();
      accounts_.erase(account);
    }
  }
}

LearntHostNames::Table LearntHostNames::tableOf(Account account, std::uint64_t nowNs) {
  std::unique_lock lock(lock_);
  if (const Table *found = accounts_.find(account)) {
    return *found;
  }
  const Account owner = ownerOf_ ? ownerOf_(account) : account;
  // The oldest table of an owner holding two or more more than this one's
  // goes when there is no room: its names judged only that owner's own
  // accounts' flows.
  auto taken = accounts_.take(owner, account, nullptr);
  if (!taken && nowNs >= nextSweepNs_) {
    nextSweepNs_ = nowNs + sweepIntervalNs;
    sweep(lock, nowNs);
    if (const Table *found = accounts_.find(account)) {
      return *found;
    }
    taken = accounts_.take(owner, account, nullptr);
  }
  if (!taken) {
    return nullptr;
  }
  *taken->value = std::make_shared<HostNameLearner>(bounds_.eachAccount);
  return *taken->value;
}

bool LearntHostNames::learn(std::span<const std::uint8_t> reply, Asker asker, std::uint64_t nowNs,
                            const Keeps &keeps) {
  if (!asker.account) {
    machine_.learn(reply, nowNs, keeps);
    return true;
  }
  if (const Table table = tableOf(*asker.account, nowNs)) {
    table->learn(reply, nowNs, keeps);
    return true;
  }
  return nowhere_.learn(reply, nowNs) == 0;
}

bool LearntHostNames::hasRoomFor(Asker asker, std::uint64_t nowNs) {
  return !asker.account || tableOf(*asker.account, nowNs) != nullptr;
}

std::vector<std::string> LearntHostNames::lookup(const std::string &address, Account account,
                                                 std::uint64_t nowNs) {
  std::vector<std::string> names = machine_.lookup(address, nowNs);
  if (const Table table = findTable(account)) {
    for (std::string &name : table->lookup(address, nowNs)) {
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(std::move(name));
      }
    }
  }
  return names;
}

std::size_t LearntHostNames::accountTables() const {
  std::lock_guard lock(lock_);
  return accounts_.size();
}

} // namespace qm
