/*
 * Replaces the shared view rather than editing it when the fields differ, so a holder of the older
 * one keeps it unchanged.
 */
#include "daemon/control/StatusView.h"

#include "daemon/control/StatusSnapshot.h"

namespace qm {

const std::shared_ptr<const BlockingState> &StatusView::of(const BlockingState &state,
                                                           std::uint64_t tasksBegun) {
  // Without the view_ test, a first call with count 0 would return null.
  const bool nothingElseRan = view_ && tasksBegun == takenAtTask_;
  if (!nothingElseRan && (!view_ || statusFields(*view_) != statusFields(state))) {
    auto view = std::make_shared<BlockingState>();
    statusFields(*view) = statusFields(state);
    view_ = std::move(view);
  }
  takenAtTask_ = tasksBegun;
  return view_;
}

} // namespace qm
