#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// The hosts file, parsed again only when its change stamp moves (or on every
// call while it cannot be stamped).
class HostsFileCache {
public:
  using Table = std::map<std::string, std::vector<std::string>>;

  struct Source {
    std::function<std::optional<std::string>()> text;
    std::function<std::optional<std::string>()> stamp;

    // The file at `path`, read with a size bound; stamped by stat(2).
    static Source file(std::string path);
  };

  static constexpr std::size_t maxFileBytes = 4 * 1024 * 1024;

  explicit HostsFileCache(Source source) : source_(std::move(source)) {}

  // The addresses listed for the name (any case, trailing dot or not).
  std::vector<std::string> addresses(const std::string &name);
  // Forces a parse on the next call.
  void forget();
  int parses() const;

  // Address first, then names; "#" starts a comment; lines whose address is
  // not numeric are skipped; each address once per name, in file order.
  static Table parse(const std::string &text);

private:
  Source source_;
  mutable std::mutex lock_;
  std::optional<std::string> parsedStamp_;
  Table table_;
  int parses_ = 0;
};

} // namespace qm
