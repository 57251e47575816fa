/*
 * Writes JSON text for lists of strings without building a JSON value for each one, turning to the
 * general writers only for strings that need escaping and for ordinary members. The pretty forms
 * assume a fixed place in the document, so their indents are constants. Both object writers are
 * merges of two key-ordered runs and compare keys with the JSON object's own comparator, which
 * keeps the member order the same as the general writer's.
 */
#include "base/json/ListText.h"

#include <algorithm>
#include <utility>

namespace qm::json::ListText {

namespace {

// Bytes the writer copies as they are; anything else (quotes, backslashes,
// control characters, UTF-8 that may need replacing) goes through it.
bool plain(std::string_view text) {
  // Every byte is looked at, without a branch per byte: names are short, and
  // almost all of them are plain.
  bool special = false;
  // Bytes of 0x80 and up count as special whether char is signed or not: signed they are negative
  // and fall below 0x20, unsigned they exceed 0x7e.
  for (const char c : text) {
    special |= c < 0x20 || c > 0x7e || c == '"' || c == '\\';
  }
  return !special;
}

// Out is a std::string or a TextStream.
template <typename Out> void appendString(Out &out, const std::string &text) {
  if (plain(text)) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += json::compact(Json(text));
  }
}

// `indent` is the column of the closing bracket; items go two further in. The opening bracket gets
// no indent, since it follows the key on the same line. With indent 2, items start at column 4 and
// "]" at column 2.
template <typename Out>
void appendList(Out &out, const std::vector<std::string> &list, std::size_t indent) {
  if (list.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    out.append(indent + 2, ' ');
    appendString(out, list[i]);
    out += i + 1 < list.size() ? ",\n" : "\n";
  }
  out.append(indent, ' ');
  out += ']';
}

// An estimate for reserve() only. Each item needs two quotes and a comma, and the rest of its 8
// leaves some room for escapes; if many escapes exceed it, the string just grows.
std::size_t textSize(const std::vector<std::string> &list) {
  std::size_t size = 8;
  for (const auto &item : list) {
    size += item.size() + 8;
  }
  return size;
}

} // namespace

std::string compact(const std::vector<std::string> &list) {
  std::string out;
  out.reserve(textSize(list));
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    appendString(out, list[i]);
  }
  out += ']';
  return out;
}

void pretty(const std::vector<std::string> &list, TextStream &out) { appendList(out, list, 2); }

// The map is itself a member's value, so its keys stand at column 4, their lists close at column
// 4, and its own brace closes at column 2.
void pretty(const std::map<std::string, std::vector<std::string>> &map, TextStream &out) {
  if (map.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  std::size_t index = 0;
  for (const auto &[key, list] : map) {
    out.append(4, ' ');
    appendString(out, key);
    out += ": ";
    appendList(out, list, 4);
    // index is raised before the comparison, so it counts the members written so far: with two,
    // the first compares 1 < 2 and gets the comma.
    out += ++index < map.size() ? ",\n" : "\n";
  }
  out += "  }";
}

void prettyObject(const Json &rest, std::vector<StreamedMember> written, TextStream &out) {
  const Json::object_t::key_compare before;
  std::sort(written.begin(), written.end(),
            [&](const auto &a, const auto &b) { return before(a.key, b.key); });
  // Each member of `rest` as it reads inside the whole document: pretty() of
  // a one-member object without its opening and closing lines.
  Members members;
  for (const auto &item : rest.items()) {
    const std::string &key = item.key();
    if (std::none_of(written.begin(), written.end(),
                     [&key](const auto &member) { return member.key == key; })) {
      // The cut drops "{\n" in front and "\n}" behind, two characters each. For {"n":1} the 12
      // characters shrink to the 8 of `  "n": 1`, already indented for the top level.
      const std::string text = json::pretty(Json::object({{key, item.value()}}));
      members.emplace_back(key, text.substr(2, text.size() - 4));
    }
  }
  if (members.empty() && written.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  auto next = written.begin();
  bool first = true;
  const auto separate = [&] {
    if (!std::exchange(first, false)) {
      out += ",\n";
    }
  };
  const auto appendWritten = [&] {
    separate();
    out += "  ";
    appendString(out, next->key);
    out += ": ";
    next->writeValue(out);
    ++next;
  };
  // `members` follows the object's key order and `written` was sorted above, so one pass merges
  // them: with a and d in `members`, b and e in `written`, b goes out before d and e is left for
  // the loop below.
  for (const auto &[key, text] : members) {
    while (next != written.end() && before(next->key, key)) {
      appendWritten();
    }
    separate();
    out += text;
  }
  while (next != written.end()) {
    appendWritten();
  }
  out += "\n}";
}

std::string mergedObject(const Members &some, const Members &others, std::string_view open,
                         std::string_view separator, std::string_view close) {
  // Counts one separator per member, one more than is written, so the reserved size is enough for
  // the whole text.
  std::size_t size = open.size() + close.size();
  for (const auto *run : {&some, &others}) {
    for (const auto &member : *run) {
      size += member.second.size() + separator.size();
    }
  }
  std::string out;
  out.reserve(size);
  TextStream stream([&out](std::string_view text) { out += text; });
  mergedObject(some, others, open, separator, close, stream);
  // The stream holds back its last partial chunk, so without this the end of the text would be
  // missing from `out`.
  stream.flush();
  return out;
}

void mergedObject(const Members &some, const Members &others, std::string_view open,
                  std::string_view separator, std::string_view close, TextStream &out) {
  const Json::object_t::key_compare before;
  out += open;
  auto next = others.begin();
  bool first = true;
  const auto append = [&](const std::string &text) {
    if (!std::exchange(first, false)) {
      out += separator;
    }
    out += text;
  };
  // Relies on both runs being sorted already; nothing here sorts them or drops a duplicate key.
  for (const auto &[key, text] : some) {
    for (; next != others.end() && before(next->first, key); ++next) {
      append(next->second);
    }
    append(text);
  }
  for (; next != others.end(); ++next) {
    append(next->second);
  }
  out += close;
}

} // namespace qm::json::ListText
