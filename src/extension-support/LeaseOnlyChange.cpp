/*
 * Decides whether two versions of a state file differ in nothing but their lease values, without
 * decoding the rest. scan walks the top-level members of one object with a Scanner and records the
 * byte spans of lease keys and values. compare scans the new bytes, checks that all text outside
 * the lease values matches the previous file, and then decodes the lease members alone. Each
 * doubtful case ends in nullopt.
 */
#include "extension-support/LeaseOnlyChange.h"

#include <string>

namespace qm::LeaseOnlyChange {

namespace {

// The quotes belong to the text because a key span runs from the opening quote through the closing
// one; without them no key would match.
constexpr std::string_view leaseKeyTexts[] = {R"("leaseBootSessionUUID")",
                                              R"("leaseUntilUptimeNs")"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A cursor that only moves forward and checks the bounds before it reads. A failed string() or
// nested() can leave it midway; scan gives up at the first such failure, so nothing has to rewind.
class Scanner {
public:
  explicit Scanner(std::string_view bytes) : bytes_(bytes) {}

  void skipSpace() {
    while (at_ < bytes_.size() && isSpace(bytes_[at_])) {
      ++at_;
    }
  }
  bool take(char c) {
    if (at_ < bytes_.size() && bytes_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool atEnd() const { return at_ == bytes_.size(); }
  // At the end this gives '\0', which is neither a bracket nor a quote, so scan tries scalar(),
  // which fails there on zero bytes.
  char peek() const { return at_ < bytes_.size() ? bytes_[at_] : '\0'; }
  std::size_t position() const { return at_; }

  // A string from its opening quote through its closing one.
  bool string() {
    if (!take('"')) {
      return false;
    }
    while (at_ < bytes_.size()) {
      const char c = bytes_[at_++];
      if (c == '\\') {
        if (at_ == bytes_.size()) {
          return false;
        }
        ++at_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }

  // An array or object, skipped by its brackets (strings may hold them).
  bool nested() {
    // Counts both kinds of bracket together: [{}] goes 1, 2, 1, 0 and returns after its last byte.
    std::size_t depth = 0;
    while (at_ < bytes_.size()) {
      const char c = bytes_[at_];
      if (c == '"') {
        if (!string()) {
          return false;
        }
        // string() already stands past the closing quote; going on to the ++at_ below would skip a
        // byte that may be a bracket.
        continue;
      }
      ++at_;
      if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (depth == 0) {
          return false;
        }
        if (--depth == 0) {
          return true;
        }
      }
    }
    return false;
  }

  // A number or literal: everything up to a separator.
  bool scalar() {
    // The characters are not checked as JSON: 10x0 passes here, and as a lease value it is refused
    // later by the parse in compare. An empty run fails, as in {"a":}.
    const std::size_t begin = at_;
    while (at_ < bytes_.size() && !isSpace(bytes_[at_]) && bytes_[at_] != ',' &&
           bytes_[at_] != '}' && bytes_[at_] != ']' && bytes_[at_] != '{' && bytes_[at_] != '[' &&
           bytes_[at_] != '"' && bytes_[at_] != ':') {
      ++at_;
    }
    return at_ > begin;
  }

private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

bool isLeaseKey(std::string_view key) {
  for (const std::string_view lease : leaseKeyTexts) {
    if (key == lease) {
      return true;
    }
  }
  return false;
}

std::string_view cut(std::string_view bytes, Span span) {
  return bytes.substr(span.begin, span.end - span.begin);
}

} // namespace

std::optional<Layout> scan(std::string_view bytes) {
  Scanner scanner(bytes);
  Layout layout;
  scanner.skipSpace();
  if (!scanner.take('{')) {
    return std::nullopt;
  }
  scanner.skipSpace();
  if (!scanner.take('}')) {
    for (;;) {
      // After a comma the loop comes back here and needs another key, so {"a":1,} fails at its
      // closing brace.
      scanner.skipSpace();
      const std::size_t keyBegin = scanner.position();
      if (!scanner.string()) {
        return std::nullopt;
      }
      const Span key{keyBegin, scanner.position()};
      scanner.skipSpace();
      if (!scanner.take(':')) {
        return std::nullopt;
      }
      scanner.skipSpace();
      const std::size_t valueBegin = scanner.position();
      const char first = scanner.peek();
      const bool lease = isLeaseKey(cut(bytes, key));
      if (first == '{' || first == '[') {
        if (lease || !scanner.nested()) {
          return std::nullopt;
        }
      } else if (!(first == '"' ? scanner.string() : scanner.scalar())) {
        return std::nullopt;
      }
      if (lease) {
        // Both vectors grow together, so one index names the same member in each. A repeated lease
        // key adds another entry.
        layout.leaseKeys.push_back(key);
        layout.leaseValues.push_back({valueBegin, scanner.position()});
      }
      scanner.skipSpace();
      if (scanner.take('}')) {
        break;
      }
      if (!scanner.take(',')) {
        return std::nullopt;
      }
    }
  }
  scanner.skipSpace();
  if (!scanner.atEnd()) {
    return std::nullopt;
  }
  return layout;
}

// previousLayout must come from scanning these same previous bytes: its spans are offsets into
// them and are used without another check.
std::optional<Change> compare(std::string_view previous, const Layout &previousLayout,
                              std::string_view next) {
  auto nextLayout = scan(next);
  if (!nextLayout || nextLayout->leaseValues.size() != previousLayout.leaseValues.size()) {
    return std::nullopt;
  }
  // The bytes around and between the lease values, pairwise.
  std::size_t previousAt = 0;
  std::size_t nextAt = 0;
  const std::size_t count = previousLayout.leaseValues.size();
  // With n lease values there are n + 1 stretches to compare, the last running to the end of the
  // file. For {"leaseUntilUptimeNs":1000} the value is at 22 to 26; a 12-digit value is at 22 to
  // 34. Bytes 0 to 22 are compared first, then the closing brace at 26 with the one at 34.
  for (std::size_t i = 0; i <= count; ++i) {
    const std::size_t previousEnd =
        i < count ? previousLayout.leaseValues[i].begin : previous.size();
    const std::size_t nextEnd = i < count ? nextLayout->leaseValues[i].begin : next.size();
    if (previous.substr(previousAt, previousEnd - previousAt) !=
        next.substr(nextAt, nextEnd - nextAt)) {
      return std::nullopt;
    }
    if (i < count) {
      previousAt = previousLayout.leaseValues[i].end;
      nextAt = nextLayout->leaseValues[i].end;
    }
  }
  // The new values read as the full decode reads them: as members of one
  // object, the last of a repeated key winning.
  std::string members = "{";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      members += ',';
    }
    members += cut(next, nextLayout->leaseKeys[i]);
    members += ':';
    members += cut(next, nextLayout->leaseValues[i]);
  }
  members += '}';
  // Refuses lease values that only looked like scalars. Without any lease key the text is {} and
  // the lease comes back empty.
  const auto object = LenientJson::parseObject(members);
  if (!object) {
    return std::nullopt;
  }
  // The new layout goes back to the caller, who can pass it with these bytes as the previous side
  // of the next comparison.
  return Change{LenientJson::lease(*object), std::move(*nextLayout)};
}

} // namespace qm::LeaseOnlyChange
