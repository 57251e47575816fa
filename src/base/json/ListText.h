#pragma once

#include "base/json/Json.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::json {

// The writers' bytes for documents that hold long lists of strings, written
// straight to text: building every name as a JSON value first costs more than
// the rest of the document together.
namespace ListText {

// Members of an object written as text: key and `"key":value` (or the pretty
// form's `  "key": value`).
using Members = std::vector<std::pair<std::string, std::string>>;

// compact() of the list.
std::string compact(const std::vector<std::string> &list);

// pretty() of a list of strings, or of an object of such lists, as the value
// of a member of the top-level object.
std::string pretty(const std::vector<std::string> &list);
std::string pretty(const std::map<std::string, std::vector<std::string>> &map);

// pretty() of the top-level object: the members of `rest` and the members
// whose values are given as text (key and value only), in the object's own
// key order. A key in both is taken from `written`.
std::string prettyObject(const Json &rest, Members written);

// An object's text from two runs of members written as text, each run in the
// object's key order and no key in both: `open`, the members in key order
// separated by `separator`, `close`.
std::string mergedObject(const Members &some, const Members &others, std::string_view open,
                         std::string_view separator, std::string_view close);

} // namespace ListText

} // namespace qm::json
