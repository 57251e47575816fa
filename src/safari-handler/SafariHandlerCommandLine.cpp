/*
 * Defines the handler's help text and decides, before any frame is read, whether a start ends with
 * an answer or goes on to serving.
 */
#include "safari-handler/SafariHandlerCommandLine.h"

namespace qm::SafariHandlerCommandLine {

const cli::Program program{
    "quillmarch-safari-handler",
    "Quillmarch's Safari web-extension handler (a stand-in here): it answers each "
    "native-messaging frame with the blocking state, or opens the app.",
    "",
    "Linux has no Safari, so no browser starts it: a test or a tool does, with frames on\n"
    "standard input and its replies read from standard output. It does not run on a\n"
    "terminal.",
    "  /usr/libexec/quillmarch/quillmarch-safari-handler  the program\n"
    "  /var/run/com.corvanta.daemon.sock  the blocking service it asks",
    "  0   its standard input ended\n"
    "  64  started wrongly, or on a terminal"};

std::optional<cli::Answer> parse(const std::vector<std::string> &arguments, cli::Streams streams) {
  // The predicate refuses every argument, so "frame" ends with the usage status, while --help and
  // --version still end with 0.
  return cli::answerForPipeProgram(
      program, arguments, [](std::string_view) { return false; }, streams);
}

} // namespace qm::SafariHandlerCommandLine
