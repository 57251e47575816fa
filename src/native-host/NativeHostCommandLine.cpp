/*
 * Decides from the arguments and the standard streams whether the process should serve a browser
 * or print an answer and stop. The decision itself is left to the shared cli code, which gets the
 * help text and a test for the arguments a browser may pass.
 */
#include "native-host/NativeHostCommandLine.h"

namespace qm::NativeHostCommandLine {

// The header's extern declaration gives this const external linkage. The socket path in the text
// is also a literal in main.cpp, so change both together.
const cli::Program program{
    "quillmarch-native-host",
    "Quillmarch's native-messaging host for the browser extension: it hands the extension the "
    "blocking state and relays its requests to the blocking service.",
    "[chrome-extension://ID/]",
    "Chrome, Chromium, Brave and Edge start it, through the launcher the app writes at\n"
    "~/Library/Application Support/Corvanta/native-host.sh, with the extension's pipe on\n"
    "standard input and output and the extension's origin as its argument. It does not\n"
    "run on a terminal.",
    "  /usr/libexec/quillmarch/quillmarch-native-host  the program (set-group-ID to\n"
    "                                  quillmarch-nativehost)\n"
    "  ~/Library/Application Support/Corvanta/native-host.sh  the app's launcher\n"
    "  /var/run/com.corvanta.daemon.sock  the blocking service it relays to",
    "  0   the browser closed the pipe\n"
    "  64  started wrongly, or on a terminal"};

std::optional<cli::Answer> parse(const std::vector<std::string> &arguments, cli::Streams streams) {
  return cli::answerForPipeProgram(
      program, arguments,
      [](std::string_view argument) {
        // Only the prefix is compared, because the extension ID and the window value after it
        // vary.
        return argument.starts_with("chrome-extension://") ||
               argument.starts_with("--parent-window=");
      },
      streams);
}

} // namespace qm::NativeHostCommandLine
