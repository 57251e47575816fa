/*
 * Joins a script that sets window globals for the device, app version and capabilities, passing
 * each variable text through javaScriptStringLiteral instead of quoting it by hand.
 */
#include "app/PageUserScript.h"

#include "app/AppVersion.h"
#include "app/JavaScriptStringLiteral.h"

namespace qm {

std::string pageUserScript(const std::string &deviceInstallId, const std::string &deviceName) {
  return "window.__quillmarchDevice = { id: " + javaScriptStringLiteral(deviceInstallId) +
         ", name: " + javaScriptStringLiteral(deviceName) + " };\n" +
         "window.isQuillmarchMac = true; window.quillmarchVersion = " +
         javaScriptStringLiteral(kAppVersion) + ";\n" +
         "window.quillmarchCapabilities = { dictation: true };";
}

} // namespace qm
