/*
 * Brings host names to one form for comparison: ASCII letters in lower case, one trailing dot
 * removed, and no value when nothing is left.
 */
#include "extension-support/HostName.h"

#include <algorithm>

namespace qm::HostName {

namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

} // namespace

std::optional<std::string_view> normalizeView(std::string_view host, std::string &scratch) {
  std::string_view view = host;
  // The name is copied only when it has an upper-case letter. The returned view points into
  // scratch in that case and into the caller's host otherwise, so both must outlive it.
  if (std::any_of(host.begin(), host.end(), isUpper)) {
    scratch.assign(host);
    for (char &c : scratch) {
      if (isUpper(c)) {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    view = scratch;
  }
  if (!view.empty() && view.back() == '.') {
    view.remove_suffix(1);
  }
  if (view.empty()) {
    return std::nullopt;
  }
  return view;
}

std::optional<std::string> normalize(std::optional<std::string_view> host) {
  if (!host) {
    return std::nullopt;
  }
  std::string scratch;
  auto view = normalizeView(*host, scratch);
  if (!view) {
    return std::nullopt;
  }
  // The view may point into the local scratch, so the result has to be a copy.
  return std::string(*view);
}

} // namespace qm::HostName
