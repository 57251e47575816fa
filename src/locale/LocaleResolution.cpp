/*
 * Matches language preferences against a list of supported tags by widening each preference step
 * by step. candidates trims, lowers and splits a tag, gives Chinese a script where it has none,
 * and uses truncations to list ever more general forms. resolve looks those forms up in a
 * lower-case index of the supported tags, so case never decides a match, and returns the supported
 * spelling. Preference order outranks closeness: a loose match for an earlier preference beats an
 * exact one for a later.
 */
#include "locale/LocaleResolution.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <utility>

namespace qm::LocaleResolution {

namespace {

constexpr std::size_t kMaxTagLength = 64;
constexpr std::size_t kMaxSubtags = 16;

// Keys must be lower case because candidate tags are looked up in them as they are; values may use
// any case, as resolve lowers them first.
const std::map<std::string, std::string> &productFallbacks() {
  static const std::map<std::string, std::string> fallbacks = {{"zh-hant", "zh-Hans"},
                                                               {"pt", "pt-BR"}};
  return fallbacks;
}

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Changes A to Z only, whatever the process locale, so tags compare the same everywhere.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowercased(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool allOf(std::string_view text, bool (*predicate)(char)) {
  return std::all_of(text.begin(), text.end(), predicate);
}

// Accepts lower case only, so isScript and isRegion need pieces that are already lowered.
bool isLetter(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isScript(std::string_view piece) { return piece.size() == 4 && allOf(piece, isLetter); }

bool isRegion(std::string_view piece) {
  return (piece.size() == 2 && allOf(piece, isLetter)) ||
         (piece.size() == 3 && allOf(piece, isDigit));
}

std::string joined(const std::vector<std::string> &pieces) {
  std::string out;
  for (const std::string &piece : pieces) {
    if (!out.empty()) {
      out += '-';
    }
    out += piece;
  }
  return out;
}

void appendUnique(std::vector<std::string> &list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) {
    list.push_back(std::move(item));
  }
}

} // namespace

std::vector<std::string> truncations(std::vector<std::string> pieces) {
  std::vector<std::string> out;
  while (!pieces.empty()) {
    out.push_back(joined(pieces));
    pieces.pop_back();
    // For de-x-foo, dropping foo leaves x at the end; it goes too, and the next prefix is de.
    if (!pieces.empty() && pieces.back().size() == 1) {
      pieces.pop_back();
    }
  }
  return out;
}

std::vector<std::string> candidates(std::string_view tag) {
  while (!tag.empty() && isAsciiSpace(tag.front())) {
    tag.remove_prefix(1);
  }
  while (!tag.empty() && isAsciiSpace(tag.back())) {
    tag.remove_suffix(1);
  }
  const bool ascii = std::all_of(tag.begin(), tag.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Length is measured after trimming, so surrounding blanks do not count.
  if (!ascii || tag.size() > kMaxTagLength) {
    return {};
  }
  std::string normalised = lowercased(tag);
  std::replace(normalised.begin(), normalised.end(), '_', '-');
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= normalised.size()) {
    // For the last piece find gives npos, which min turns into the end of the text; start then
    // passes the size and the loop ends. Empty pieces are skipped, so "de--AT" gives de and at.
    const std::size_t dash = std::min(normalised.find('-', start), normalised.size());
    if (dash > start) {
      pieces.push_back(normalised.substr(start, dash - start));
    }
    start = dash + 1;
  }
  if (pieces.empty() || pieces.front() == "*" || pieces.size() > kMaxSubtags) {
    return {};
  }

  // Copied, since the insert below may move the elements of pieces.
  const std::string language = pieces.front();
  const bool hasScript = pieces.size() > 1 && isScript(pieces[1]);
  const std::size_t regionIndex = hasScript ? 2 : 1;
  std::optional<std::string> region;
  if (pieces.size() > regionIndex && isRegion(pieces[regionIndex])) {
    region = pieces[regionIndex];
  }
  // The regions tw, hk and mo imply hant; another region or none implies hans. So zh_TW becomes
  // zh-hant-tw and plain zh becomes zh-hans.
  if (language == "zh" && !hasScript) {
    const bool traditional = region == "tw" || region == "hk" || region == "mo";
    pieces.insert(pieces.begin() + 1, traditional ? "hant" : "hans");
  }

  std::vector<std::string> out;
  appendUnique(out, joined(pieces));
  for (std::string &truncation : truncations(pieces)) {
    // Offers the region without the script just before the bare language, so zh-hant-tw can also
    // match a supported zh-tw. For en-us this repeats the first entry, and appendUnique drops it.
    if (region && truncation == language) {
      appendUnique(out, language + "-" + *region);
    }
    appendUnique(out, std::move(truncation));
  }
  return out;
}

std::string resolve(const std::vector<std::string> &prefs,
                    const std::vector<std::string> &supported, const std::string &fallback) {
  std::map<std::string, std::string> index; // lower-case form -> supported spelling
  for (const std::string &tag : supported) {
    index.emplace(lowercased(tag), tag); // emplace keeps the first of equal forms
  }
  for (const std::string &pref : prefs) {
    const std::vector<std::string> tags = candidates(pref);
    for (const std::string &candidate : tags) {
      if (auto found = index.find(candidate); found != index.end()) {
        return found->second;
      }
    }
    // Runs once all direct candidates of this preference have failed, but before the next
    // preference is tried. With zh_TW then en against en, zh-Hans and es, zh-hant leads to zh-Hans
    // here and en is not reached.
    for (const std::string &candidate : tags) {
      const auto fallbackOf = productFallbacks().find(candidate);
      if (fallbackOf == productFallbacks().end()) {
        continue;
      }
      if (auto found = index.find(lowercased(fallbackOf->second)); found != index.end()) {
        return found->second;
      }
    }
  }
  return fallback;
}

std::vector<std::string> appChoicePrefix(const std::optional<std::string> &storedChoice) {
  const auto &choices = appLanguageChoices();
  // The comparison is exact, so "ZH-HANS" counts as no choice although resolve would match it.
  if (storedChoice && std::find(choices.begin(), choices.end(), *storedChoice) != choices.end()) {
    return {*storedChoice};
  }
  return {};
}

} // namespace qm::LocaleResolution
