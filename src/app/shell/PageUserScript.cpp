/*
 * Builds the script text by joining fixed assignments with values passed through
 * javaScriptStringLiteral, which supplies the quotes; none are written around them here, so a
 * value joined without it would be bare script.
 */
#include "app/shell/PageUserScript.h"

#include "app/shell/AppVersion.h"
#include "app/shell/JavaScriptStringLiteral.h"

namespace qm {

std::string pageUserScript(const std::string &deviceInstallId, const std::string &deviceName) {
  return "window.__quillmarchDevice = { id: " + javaScriptStringLiteral(deviceInstallId) +
         ", name: " + javaScriptStringLiteral(deviceName) + " };\n" +
         "window.isQuillmarchMac = true; window.quillmarchVersion = " +
         javaScriptStringLiteral(kAppVersion) + ";\n" +
         "window.quillmarchCapabilities = { dictation: true };";
}

} // namespace qm
