/*
 * Parses dotted version text into integer lists, compares versions and converts them to and from
 * JSON. Text with a bad piece gives nullopt rather than a partial list, and comparison treats
 * missing trailing elements as 0, so lists of different lengths can be equal. Bad JSON raises
 * exceptions inside, which fromJson turns into nullopt.
 */
#include "app/lock-in/LockInExtensionVersion.h"

#include <algorithm>
#include <limits>

namespace qm {
namespace {

std::optional<std::int64_t> parsePiece(std::string_view piece) {
  if (piece.empty()) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const int digit = c - '0';
    // Checks before multiplying, since signed overflow is undefined. For 9223372036854775808 the
    // limit with digit 8 is 922337203685477579, below the value 922337203685477580, so it is
    // refused; with a last digit of 7 the limit equals the value and it fits.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// Throws on the first element that is not a 64-bit integer, so fromJson refuses the version whole.
std::vector<std::int64_t> intList(const json::Json &object, std::string_view key) {
  std::vector<std::int64_t> list;
  for (const json::Json &element : json::requireArray(object, key)) {
    const auto value = json::asInt64(element);
    if (!value) {
      throw json::DecodeError(std::string(key) + ": not a list of integers");
    }
    list.push_back(*value);
  }
  return list;
}

} // namespace

std::optional<std::vector<std::int64_t>>
LockInExtensionVersion::parse(std::optional<std::string_view> text) {
  if (!text || text->empty()) {
    return std::nullopt;
  }
  std::vector<std::int64_t> parts;
  std::string_view rest = *text;
  while (true) {
    const std::size_t dot = rest.find('.');
    // With no dot left, substr(0, npos) takes the whole rest; after a trailing dot that rest is
    // empty, which parsePiece refuses.
    const auto piece = parsePiece(rest.substr(0, dot));
    if (!piece) {
      return std::nullopt;
    }
    parts.push_back(*piece);
    if (dot == std::string_view::npos) {
      return parts;
    }
    rest.remove_prefix(dot + 1);
  }
}

int LockInExtensionVersion::order(const std::vector<std::int64_t> &a,
                                  const std::vector<std::int64_t> &b) {
  const std::size_t length = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < length; ++i) {
    const std::int64_t x = i < a.size() ? a[i] : 0;
    const std::int64_t y = i < b.size() ? b[i] : 0;
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  return 0;
}

int LockInExtensionVersion::compare(const LockInExtensionVersion &a,
                                    const LockInExtensionVersion &b) {
  const int byShort = order(a.shortVersion, b.shortVersion);
  return byShort != 0 ? byShort : order(a.build, b.build);
}

bool LockInExtensionVersion::sameAs(const LockInExtensionVersion &other) const {
  return compare(*this, other) == 0;
}

json::Json LockInExtensionVersion::toJson() const {
  json::Json object = json::Json::object();
  object["short"] = shortVersion;
  object["build"] = build;
  return object;
}

std::optional<LockInExtensionVersion> LockInExtensionVersion::fromJson(const json::Json &value) {
  try {
    const json::Json &object = json::requireObject(value, "extension version");
    return LockInExtensionVersion{intList(object, "short"), intList(object, "build")};
  } catch (const json::DecodeError &) {
    return std::nullopt;
  } catch (const json::Json::exception &) {
    return std::nullopt;
  }
}

} // namespace qm
