/*
 * Turns a requirement text into a CodeRequirement and matches signing identifiers against it. The
 * text is first cut into tokens, then parse consumes one clause at a time, with "and" between
 * clauses. Anything unexpected makes the whole text absent rather than partly read, so no
 * condition is silently dropped.
 */
#include "platform/CodeIdentity.h"

#include <vector>

namespace qm::platform {

namespace {

// Words and quoted strings; a quoted string keeps its quotes so it cannot be
// mistaken for a keyword.
std::optional<std::vector<std::string>> tokens(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      ++i;
    } else if (c == '"') {
      const std::size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) {
        return std::nullopt;
      }
      out.emplace_back(text.substr(i, close - i + 1));
      i = close + 1;
    } else if (c == '=') {
      out.emplace_back("=");
      ++i;
    } else {
      // A word also ends at a quote or "=", so spaces around "=" are optional.
      std::size_t end = i;
      while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' &&
             text[end] != '"' && text[end] != '=') {
        ++end;
      }
      out.emplace_back(text.substr(i, end - i));
      i = end;
    }
  }
  return out;
}

std::optional<std::string> quoted(const std::string &token) {
  // Checking the front is enough: tokens() emits a token starting with a quote only once it has
  // found the closing one.
  if (token.size() < 2 || token.front() != '"') {
    return std::nullopt;
  }
  return token.substr(1, token.size() - 2);
}

} // namespace

bool CodeRequirement::isMetBy(std::string_view signingIdentifier) const {
  constexpr std::string_view ownIdentifierPrefix = "com.corvanta.";
  // With a team named, the prefix is required even when the identifiers are equal.
  if (team && !signingIdentifier.starts_with(ownIdentifierPrefix)) {
    return false;
  }
  return (team && identifier.empty()) || signingIdentifier == identifier;
}

std::optional<CodeRequirement> CodeRequirement::parse(std::string_view text) {
  const auto words = tokens(text);
  if (!words) {
    return std::nullopt;
  }
  CodeRequirement requirement;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) -> std::string_view {
    // Past the last token this gives an empty view, which matches no keyword, so a text cut short
    // falls through to nullopt.
    return i + k < words->size() ? std::string_view((*words)[i + k]) : std::string_view();
  };
  for (;;) {
    if (at(0) == "identifier" && quoted(std::string(at(1)))) {
      requirement.identifier = *quoted(std::string(at(1)));
      // Must be tried before the two-word form, which would leave "generic" where "and" is
      // expected and reject the text.
      i += 2;
    } else if (at(0) == "anchor" && at(1) == "apple" && at(2) == "generic") {
      i += 3;
    } else if (at(0) == "anchor" && at(1) == "apple") {
      requirement.platformVendor = true;
      i += 2;
    } else if (at(0) == "certificate" && at(1) == "leaf[subject.OU]" && at(2) == "=" &&
               quoted(std::string(at(3)))) {
      requirement.team = quoted(std::string(at(3)));
      i += 4;
    } else {
      return std::nullopt;
    }
    if (i == words->size()) {
      break;
    }
    if (at(0) != "and") {
      return std::nullopt;
    }
    // A clause must follow: after a trailing "and" the next round finds no token and returns
    // nullopt.
    ++i;
  }
  // A requirement names the program, the team that signed it, or both.
  if (requirement.identifier.empty() && !requirement.team) {
    return std::nullopt;
  }
  return requirement;
}

} // namespace qm::platform
