/*
 * Builds, as plain text, the JavaScript that dispatches the app's window events. blockingStatus
 * writes an object literal by hand from energyLiteral and stringArray, while appPicked lets the
 * JSON library write its detail. Nothing here runs a script or keeps state; the caller gets a
 * string, or none where the input cannot be carried.
 */
#include "app/bridge/PageEventScripts.h"

#include "app/shell/JavaScriptStringLiteral.h"
#include "base/crypto/Base64.h"
#include "base/json/Json.h"
#include "base/text/DecimalText.h"

#include <cmath>

namespace qm::PageEventScripts {

namespace {

std::string stringArray(const std::vector<std::string> &values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      out += ",";
    }
    out += javaScriptStringLiteral(values[i]);
  }
  return out + "]";
}

} // namespace

// The name goes between single quotes as it is, so it must contain no quote, backslash or line
// break.
std::string event(std::string_view name) {
  return "window.dispatchEvent(new CustomEvent('" + std::string(name) + "'));";
}

std::string energyLiteral(double value) {
  if (!std::isfinite(value)) {
    return "0.0";
  }
  return text::shortestDecimal(value);
}

std::string blockingStatus(const BlockingStatus &status) {
  return "window.dispatchEvent(new CustomEvent('quillmarch_blocking_status', {\n"
         "    detail: {\n"
         "        blocking: " +
         std::string(status.blocking ? "true" : "false") +
         ",\n"
         "        energy: " +
         energyLiteral(status.energy) +
         ",\n"
         "        blockedDomains: " +
         stringArray(status.blockedDomains) +
         ",\n"
         "        blockedApps: " +
         stringArray(status.blockedApps) +
         "\n"
         "    }\n"
         "}));";
}

std::optional<std::string> appPicked(const std::string &bundleId, const std::string &name,
                                     const std::optional<std::string> &iconDataURL) {
  json::Json detail = {{"bundle_id", bundleId}, {"name", name}};
  // Without an icon the key is left out altogether, not sent as null.
  if (iconDataURL) {
    detail["icon"] = *iconDataURL;
  }
  std::string text;
  try {
    text = detail.dump(); // throws on text that is not UTF-8
  } catch (const json::Json::exception &) {
    return std::nullopt;
  }
  // JSON allows U+2028 and U+2029 raw inside strings and dump leaves them so, but older JavaScript
  // engines read them as line ends.
  return "window.dispatchEvent(new CustomEvent('" + std::string(appPickedEvent) +
         "', { detail: " + escapeLineSeparators(text) + " }));";
}

std::optional<std::string> pngDataURL(std::string_view png) {
  // The limit counts raw bytes; Base64 makes 4 characters of every 3 bytes, so 48000 bytes become
  // 64000 characters.
  if (png.empty() || png.size() > maxIconPNGBytes) {
    return std::nullopt;
  }
  return "data:image/png;base64," + crypto::base64Encode(png);
}

} // namespace qm::PageEventScripts
