#pragma once

#include "base/json/Json.h"
#include "base/json/TextStream.h"

#include <functional>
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
// of a member of the top-level object, written to `out`.
void pretty(const std::vector<std::string> &list, TextStream &out);
void pretty(const std::map<std::string, std::vector<std::string>> &map, TextStream &out);

// A member of the top-level object whose value is written straight to the
// stream.
struct StreamedMember {
  std::string key;
  std::function<void(TextStream &)> writeValue;
};

// pretty() of the top-level object, written to `out`: the members of `rest`
// and the members written straight to the stream, in the object's own key
// order. A key in both is taken from `written`.
void prettyObject(const Json &rest, std::vector<StreamedMember> written, TextStream &out);

// An object's text from two runs of members written as text, each run in the
// object's key order and no key in both: `open`, the members in key order
// separated by `separator`, `close`.
std::string mergedObject(const Members &some, const Members &others, std::string_view open,
                         std::string_view separator, std::string_view close);
// The same written to `out`: a member's text longer than the stream's chunk
// goes on as it is, without a copy.
void mergedObject(const Members &some, const Members &others, std::string_view open,
                  std::string_view separator, std::string_view close, TextStream &out);

} // namespace ListText

} // namespace qm::json
