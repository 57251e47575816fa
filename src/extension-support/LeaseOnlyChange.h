#pragma once

#include "extension-support/LenientJson.h"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace qm {

// The daemon rewrites its shared state files every few seconds only to renew
// the lease; decoding lists of a hundred thousand names again for that costs
// far more than finding out that nothing else changed. A file is seen as one
// JSON object whose top-level members are located without decoding their
// values; two files differ only in their lease when their bytes are equal
// once the values of the top-level lease members are cut out.
namespace LeaseOnlyChange {

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Where a file's top-level lease members are: their keys and values, in file
// order. Only a plain key text counts (no escapes); values must be scalars.
struct Layout {
  std::vector<Span> leaseKeys;
  std::vector<Span> leaseValues;
};

// Nullopt when the bytes are not one object as this scan reads it (a lease
// value that is an array or object included): the caller then decodes.
std::optional<Layout> scan(std::string_view bytes);

// The lease of `next` when it equals `previous` (whose layout is given) but
// for the lease values, and those values are each one JSON value; nullopt
// when anything else differs or cannot be told without a full decode.
struct Change {
  LenientJson::Lease lease;
  Layout layout;
};
std::optional<Change> compare(std::string_view previous, const Layout &previousLayout,
                              std::string_view next);

} // namespace LeaseOnlyChange
} // namespace qm
