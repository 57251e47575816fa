// The readers of the backend's answers besides the blocking-state frame:
// auto-track opens and close reasons, the account-deletion status and the
// pending-action lists, over any body the backend (or anything answering in
// its place) may send.
#include "daemon/backend/AccountDeletionStatus.h"
#include "daemon/backend/AutoTrackAnswers.h"
#include "daemon/backend/RemovalAppliedRow.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  (void)qm::AutoTrackAnswers::readAppOpen(bytes);
  (void)qm::AutoTrackAnswers::readWebOpen(bytes);
  (void)qm::AutoTrackAnswers::closeReason(bytes);
  (void)qm::AccountDeletionStatus::decode(bytes);
  (void)qm::RemovalAppliedRow::decodeList(bytes);
  return 0;
}
