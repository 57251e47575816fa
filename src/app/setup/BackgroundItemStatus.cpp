/*
 * Reads a unit's file state as an answer: true for disabled or masked, none when the query
 * returned no state.
 */
#include "app/setup/BackgroundItemStatus.h"

namespace qm {

std::optional<bool>
backgroundItemRequiresApproval(const platform::ServiceControl::ShowResult &shown) {
  const auto *state = std::get_if<platform::ServiceControl::UnitState>(&shown);
  if (state == nullptr) {
    return std::nullopt;
  }
  return state->unitFileState == "disabled" || state->unitFileState == "masked";
}

} // namespace qm
