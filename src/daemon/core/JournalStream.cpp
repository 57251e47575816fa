/*
 * Copies log lines to the journal stream inherited from systemd, without ever waiting for it.
 * inherited() checks that the descriptor really is the stream the variable names and keeps its own
 * duplicate; write() then adds the priority and sends what fits. The only state carried between
 * writes is whether the last accepted record was cut short.
 */
#include "daemon/core/JournalStream.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

// The whole text must be digits: "12x" stops before the end, and an empty text, a sign or an
// overflow gives nothing.
std::optional<unsigned long long> decimal(std::string_view text) {
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// Only the line is folded, so the stem must already be in lower case.
bool containsFolded(std::string_view line, std::string_view lowerStem) {
  const auto found =
      std::search(line.begin(), line.end(), lowerStem.begin(), lowerStem.end(),
                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return found != line.end();
}

} // namespace

std::unique_ptr<JournalStream> JournalStream::inherited(const char *journalStream, int fd) {
  if (journalStream == nullptr) {
    return nullptr;
  }
  const std::string_view value(journalStream);
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) {
    return nullptr;
  }
  const auto device = decimal(value.substr(0, colon));
  const auto inode = decimal(value.substr(colon + 1));
  struct stat info {};
  if (!device || !inode || ::fstat(fd, &info) != 0 ||
      static_cast<unsigned long long>(info.st_dev) != *device ||
      static_cast<unsigned long long>(info.st_ino) != *inode) {
    return nullptr;
  }
  files::Descriptor copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  return copy.valid() ? std::make_unique<JournalStream>(std::move(copy)) : nullptr;
}

int JournalStream::priorityOf(std::string_view line) {
  if (line.starts_with("ENFORCEMENT-HEALTH")) {
    return errorPriority;
  }
  // Stems match inside words, so "fail" also finds "FAILED" and "failure".
  for (std::string_view word : {"fail", "error"}) {
    if (containsFolded(line, word)) {
      return errorPriority;
    }
  }
  return infoPriority;
}

std::string JournalStream::record(std::string_view line) {
  std::string text = "<" + std::to_string(priorityOf(line)) + ">";
  text += line;
  text += '\n';
  return text;
}

bool JournalStream::writableNow() const {
  pollfd ready{fd_.get(), POLLOUT, 0};
  return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0;
}

void JournalStream::write(std::string_view line) {
  // Without the leading line end, this record's "<6>" would land in the middle of the one cut
  // short before it.
  const std::string text = (midRecord_ ? "\n" : "") + record(line);
  std::string_view rest = text;
  while (!rest.empty()) {
    // Never waits: a journal that falls behind must not hold up the file.
    ssize_t sent = ::send(fd_.get(), rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno == ENOTSOCK) {
      // A pipe (a test's stand-in for the journal): written only while it has room.
      sent = writableNow() ? ::write(fd_.get(), rest.data(), rest.size()) : -1;
    }
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  // When nothing was sent, the flag keeps its value, because an earlier cut record still has to be
  // ended.
  if (rest.size() != text.size()) {
    midRecord_ = !rest.empty();
  }
}

} // namespace qm
