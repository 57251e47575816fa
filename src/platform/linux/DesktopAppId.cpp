/*
 * Finds a desktop application's id in the text of a process's cgroup file. It picks systemd's
 * path, cuts it into units and asks each, from the innermost outwards, until one has a name in the
 * snap or "app-" form.
 */
#include "platform/linux/DesktopAppId.h"

#include <vector>

namespace qm::platform {

namespace {

// systemd's unit-name escaping: "\xNN" stands for the byte NN.
std::string unescape(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
    }
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "\x2d" gives 2 * 16 + 13 = 45, a hyphen. An escape that is cut short or not hexadecimal is
    // copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && hex(text[i + 2]) >= 0 &&
        hex(text[i + 3]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 2]) * 16 + hex(text[i + 3])));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto end = text.find(separator, start);
    // With no separator left, the oversized length makes substr take the rest. Even empty text
    // gives one part, so front() on the result is valid.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) {
      return parts;
    }
    start = end + 1;
  }
}

std::optional<std::string> appIdOfUnit(std::string_view unit) {
  std::string_view body;
  bool isScope = false;
  if (unit.ends_with(".scope")) {
    body = unit.substr(0, unit.size() - 6);
    isScope = true;
  } else if (unit.ends_with(".service")) {
    body = unit.substr(0, unit.size() - 8);
  } else {
    return std::nullopt;
  }

  if (body.starts_with("snap.")) {
    const auto name = split(body.substr(5), '.').front();
    return name.empty() ? std::nullopt : std::optional<std::string>(name);
  }
  if (!body.starts_with("app-")) {
    return std::nullopt;
  }
  body.remove_prefix(4);
  if (!isScope) {
    body = body.substr(0, body.find('@'));
  }
  // Split before unescaping, or an escaped hyphen inside the id would cut it.
  // "app-gnome-org.example.Mail-1234.scope" gives three parts, drops "1234" and returns
  // "org.example.Mail".
  auto parts = split(body, '-');
  if (isScope) {
    // A scope always ends in its random part.
    if (parts.size() < 2) {
      return std::nullopt;
    }
    parts.pop_back();
  }
  if (parts.empty() || parts.size() > 2 || parts.back().empty()) {
    return std::nullopt;
  }
  return unescape(parts.back());
}

} // namespace

std::optional<std::string> desktopAppIdFromCgroup(std::string_view cgroupText) {
  // The unified hierarchy's line ("0::/path"), else systemd's own v1 line.
  std::optional<std::string_view> path;
  for (const auto line : split(cgroupText, '\n')) {
    if (line.starts_with("0::")) {
      path = line.substr(3);
      break;
    }
    if (const auto at = line.find(":name=systemd:"); at != std::string_view::npos) {
      // Skips the 14 characters of ":name=systemd:". The search goes on, because a later "0::"
      // line takes precedence.
      path = line.substr(at + 14);
    }
  }
  if (!path) {
    return std::nullopt;
  }
  const auto units = split(*path, '/');
  for (auto unit = units.rbegin(); unit != units.rend(); ++unit) {
    if (auto id = appIdOfUnit(*unit)) {
      return id;
    }
  }
  return std::nullopt;
}

} // namespace qm::platform
