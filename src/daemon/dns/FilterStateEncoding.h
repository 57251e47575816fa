#pragma once

#include "base/json/ListText.h"
#include "daemon/dns/FilterLease.h"
#include "daemon/dns/FilterState.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm {

// filter_state.json's text with its lists serialised once. A lease renewal
// changes only the four lease fields, so it splices fresh ones into the kept
// text instead of serialising thousands of names again; the result is byte
// for byte what json::compact(state.toJson()) gives for the stamped state.
class FilterStateEncoding {
public:
  // The lease fields of `state` are left out; text() stamps its own.
  explicit FilterStateEncoding(const FilterState &state);

  // The file's text with `lease` stamped in (no lease fields without one).
  std::string text(const std::optional<FilterLease> &lease) const;
  // text() written to `out`: the kept lists go on without a copy.
  void writeText(const std::optional<FilterLease> &lease, json::TextStream &out) const;

  bool operator==(const FilterStateEncoding &) const = default;

private:
  // `"key":value` of every member but the lease's, in the document's order.
  json::ListText::Members members_;
};

// Sets (or, without a lease, clears) the state's four lease fields.
void stampLease(FilterState &state, const std::optional<FilterLease> &lease);

} // namespace qm
