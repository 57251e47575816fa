#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

// Identifies one main-frame navigation of the web view. The toolkit layer
// hands out a new one for every load it starts and every load the page
// starts itself.
using ShellNavigationId = std::uint64_t;

// What the load coordinator needs of the web view.
class ShellWebView {
public:
  virtual ~ShellWebView() = default;
  // Starts loading the address; none when the view started nothing.
  virtual std::optional<ShellNavigationId> load(const std::string &url, double timeoutSeconds) = 0;
  // Reloads the current page bypassing caches; none when nothing started.
  virtual std::optional<ShellNavigationId> reloadFromOrigin() = 0;
  // Stops the load under way; the view reports it cancelled.
  virtual void stopLoading() = 0;
};

} // namespace qm
