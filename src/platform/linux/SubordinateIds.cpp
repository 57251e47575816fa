/*
 * Maps an id from a subordinate range back to the account that was given the range. load reads the
 * file and hands its text to parse, which turns lines of the form owner:first:count into ranges
 * sorted by their start. ownerOf relies on that order for its binary search. An id outside the
 * ranges, or a file that cannot be read, leaves ids as they are.
 */
#include "platform/linux/SubordinateIds.h"

#include "base/files/AtomicFile.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <pwd.h>

namespace qm::platform {

namespace {

constexpr std::size_t maxFileBytes = 1 << 20;

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  // The whole text must be digits: "12x" stops before the end and "" has none, so both give
  // nothing.
  if (text.empty() || error != std::errc{} || at != end) {
    return std::nullopt;
  }
  return value;
}

std::optional<SubordinateIds::Account> accountInPasswd(std::string_view name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd *found = nullptr;
  const std::string text(name);
  if (::getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return found->pw_uid;
}

} // namespace

SubordinateIds SubordinateIds::parse(std::string_view text, const AccountNamed &accountNamed) {
  SubordinateIds ids;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    // The last line may lack its newline; `text` then becomes empty and the loop ends.
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    const auto firstColon = line.find(':');
    const auto secondColon =
        firstColon == std::string_view::npos ? firstColon : line.find(':', firstColon + 1);
    if (secondColon == std::string_view::npos) {
      continue;
    }
    const std::string_view owner = line.substr(0, firstColon);
    const auto first = number(line.substr(firstColon + 1, secondColon - firstColon - 1));
    const auto count = number(line.substr(secondColon + 1));
    // A line that breaks these rules is skipped alone, and the rest still count. The start must
    // fit 32 bits, as it is narrowed below.
    if (owner.empty() || !first || !count || *count == 0 || *first > UINT32_MAX) {
      continue;
    }
    std::optional<Account> account;
    // The owner may be given as a uid or a name. Digits are taken as a uid without asking the
    // password database.
    if (const auto id = number(owner); id && *id <= UINT32_MAX) {
      account = static_cast<Account>(*id);
    } else {
      account = accountNamed(owner);
    }
    if (account) {
      ids.ranges_.push_back({static_cast<Account>(*first), *count, *account});
    }
  }
  // Asked for every DNS question: found by halving, the first listed of
  // ranges that start alike winning.
  std::stable_sort(ids.ranges_.begin(), ids.ranges_.end(),
                   [](const Range &a, const Range &b) { return a.first < b.first; });
  return ids;
}

SubordinateIds SubordinateIds::load(const std::string &path) {
  // The administrator's file: one of any other owner names nobody's ids.
  const auto text = files::readFile(path, maxFileBytes, files::Links::follow, nullptr, 0);
  return text ? parse(*text, accountInPasswd) : SubordinateIds{};
}

SubordinateIds::Account SubordinateIds::ownerOf(Account account) const {
  // The last range starting at or below the id; ranges that overlap it
  // from further below are an administrator's error, and not looked for.
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), account,
                                [](Account id, const Range &range) { return id < range.first; });
  // No range starts at or below the id, so there is no element before `after` to look at.
  if (after == ranges_.begin()) {
    return account;
  }
  const Range &range = *std::prev(after);
  // With first 100000 and count 65536, id 165535 is 65535 in and belongs to the owner, while
  // 165536 is returned unchanged. Comparing the distance avoids forming first + count, which could
  // overflow.
  return account - range.first < range.count ? range.owner : account;
}

} // namespace qm::platform
