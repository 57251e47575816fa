/*
 * Keeps, per thread, the id of the queue whose work runs there; nested scopes restore the outer id
 * on exit.
 */
#include "base/dispatch/CurrentQueue.h"

#include <atomic>

namespace qm::dispatch::detail {

namespace {
// Starts at 1, since 0 marks a thread outside any queue's work.
std::atomic<std::uint64_t> nextId{1};
thread_local std::uint64_t current = 0;
} // namespace

std::uint64_t newQueueId() { return nextId.fetch_add(1); }

std::uint64_t currentQueueId() { return current; }

CurrentQueueScope::CurrentQueueScope(std::uint64_t id) : previous_(current) { current = id; }

CurrentQueueScope::~CurrentQueueScope() { current = previous_; }

} // namespace qm::dispatch::detail
