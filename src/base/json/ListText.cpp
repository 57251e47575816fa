#include "base/json/ListText.h"

#include <algorithm>

namespace qm::json::ListText {

namespace {

// Bytes the writer copies as they are; anything else (quotes, backslashes,
// control characters, UTF-8 that may need replacing) goes through it.
bool plain(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
}

void appendString(std::string &out, const std::string &text) {
  if (plain(text)) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += json::compact(Json(text));
  }
}

void appendList(std::string &out, const std::vector<std::string> &list, std::size_t indent) {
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

std::string pretty(const std::vector<std::string> &list) {
  std::string out;
  out.reserve(textSize(list));
  appendList(out, list, 2);
  return out;
}

std::string pretty(const std::map<std::string, std::vector<std::string>> &map) {
  if (map.empty()) {
    return "{}";
  }
  std::string out = "{\n";
  std::size_t index = 0;
  for (const auto &[key, list] : map) {
    out.append(4, ' ');
    appendString(out, key);
    out += ": ";
    appendList(out, list, 4);
    out += ++index < map.size() ? ",\n" : "\n";
  }
  out += "  }";
  return out;
}

std::string prettyObject(const Json &rest, Members written) {
  const Json::object_t::key_compare before;
  std::sort(written.begin(), written.end(),
            [&](const auto &a, const auto &b) { return before(a.first, b.first); });
  // Each member of `rest` as it reads inside the whole document: pretty() of
  // a one-member object without its opening and closing lines.
  Members members;
  for (const auto &item : rest.items()) {
    const std::string &key = item.key();
    if (std::none_of(written.begin(), written.end(),
                     [&key](const auto &member) { return member.first == key; })) {
      const std::string text = json::pretty(Json::object({{key, item.value()}}));
      members.emplace_back(key, text.substr(2, text.size() - 4));
    }
  }
  for (auto &[key, text] : written) {
    std::string member(2, ' ');
    appendString(member, key);
    member += ": ";
    member += text;
    text = std::move(member);
  }
  if (members.empty() && written.empty()) {
    return "{}";
  }
  return mergedObject(members, written, "{\n", ",\n", "\n}");
}

std::string mergedObject(const Members &some, const Members &others, std::string_view open,
                         std::string_view separator, std::string_view close) {
  const Json::object_t::key_compare before;
  std::size_t size = open.size() + close.size();
  for (const auto *run : {&some, &others}) {
    for (const auto &member : *run) {
      size += member.second.size() + separator.size();
    }
  }
  std::string out;
  out.reserve(size);
  out += open;
  auto next = others.begin();
  bool first = true;
  const auto append = [&](const std::string &text) {
    if (!std::exchange(first, false)) {
      out += separator;
    }
    out += text;
  };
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
  return out;
}

} // namespace qm::json::ListText
