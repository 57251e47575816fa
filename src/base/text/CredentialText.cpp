/*
 * Decides whether a text can serve as a credential and words the reply when it cannot. The checks
 * in problemOf run in a fixed order and the first that applies wins, so a text with several faults
 * gets one answer. refusalOf joins that decision to the wording in refusal.
 */
#include "base/text/CredentialText.h"

#include "base/text/Utf8.h"

#include <algorithm>

namespace qm::CredentialText {

namespace {

bool isAsciiWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Nothing but spaces, tabs, line breaks and Unicode space separators.
bool onlyWhitespace(std::string_view text) {
  // Blanks and line breaks may alternate, and trimBlanks stops at a line break, so each round
  // removes one ASCII character or the blanks at both ends. A round that removes nothing has met
  // something visible.
  while (!text.empty()) {
    if (isAsciiWhitespace(text.front())) {
      text.remove_prefix(1);
      continue;
    }
    const std::string_view trimmed = utf8::trimBlanks(text);
    if (trimmed.size() == text.size()) {
      return false;
    }
    text = trimmed;
  }
  return true;
}

// C0, DEL and C1 (U+0080 to U+009F); a byte that starts no character is read
// as its own value, as a Latin-1 reader would.
bool holdsControlCharacter(std::string_view text) {
  while (!text.empty()) {
    // At least one byte is taken even when no character starts here; otherwise the loop would not
    // advance on a malformed byte.
    const std::size_t length = std::max<std::size_t>(1, utf8::leadingCharacterLength(text));
    const char32_t scalar = utf8::scalarOf(text.substr(0, length));
    if (scalar < 0x20 || (scalar >= 0x7f && scalar <= 0x9f)) {
      return true;
    }
    text.remove_prefix(length);
  }
  return false;
}

} // namespace

std::optional<Problem> problemOf(std::string_view text) {
  if (text.empty()) {
    return Problem::empty;
  }
  // Must come before the control check: tabs and line breaks are control characters too, so "\t"
  // would no longer be called blank.
  if (onlyWhitespace(text)) {
    return Problem::blank;
  }
  if (holdsControlCharacter(text)) {
    return Problem::controlCharacter;
  }
  if (text.front() == ' ' || text.back() == ' ') {
    return Problem::surroundingSpace;
  }
  // Bytes below 0x20 and 0x7f were refused above, so only bytes of 0x80 and up are found here.
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) > 0x7e; })) {
    return Problem::outsideAscii;
  }
  return std::nullopt;
}

std::string refusal(Problem problem, std::string_view field) {
  const std::string name(field);
  switch (problem) {
  case Problem::empty:
    return "empty " + name;
  case Problem::blank:
    return "blank " + name;
  case Problem::controlCharacter:
    return name + " holds a control character";
  case Problem::surroundingSpace:
    return name + " begins or ends with a space";
  case Problem::outsideAscii:
    return name + " holds a character outside printable ASCII";
  }
  return "invalid " + name;
}

std::optional<std::string> refusalOf(std::string_view text, std::string_view field) {
  const auto problem = problemOf(text);
  return problem ? std::optional(refusal(*problem, field)) : std::nullopt;
}

} // namespace qm::CredentialText
