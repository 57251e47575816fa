// The pending-action row decoder over arbitrary bytes: it must never crash,
// and every row it accepts must respect the decoder's own rules.
#include "daemon/backend/RemovalAppliedRow.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  const auto decoded = qm::RemovalAppliedRow::decodeList(bytes);
  const auto *rows = std::get_if<std::vector<qm::RemovalAppliedRow>>(&decoded);
  if (rows == nullptr) {
    return 0;
  }
  if (rows->size() > qm::RemovalAppliedRow::kMaxRows) {
    __builtin_trap();
  }
  for (const auto &row : *rows) {
    const auto tooLong = [](const std::string &text) {
      return text.size() > qm::RemovalAppliedRow::kMaxTextBytes;
    };
    if (row.id < 0 || tooLong(row.actionType) || tooLong(row.status) ||
        (row.origin && tooLong(*row.origin))) {
      __builtin_trap();
    }
  }
  return 0;
}
