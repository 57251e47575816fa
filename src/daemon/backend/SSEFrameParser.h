#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The line and event framing of a server-sent-events stream: bytes in, the
// events they complete out. Lines end with LF, CRLF or CR, and may be split
// anywhere across chunks (also inside a UTF-8 character). Only the id and
// data fields are read; comments and other fields are ignored.
class SSEFrameParser {
public:
  struct Limits {
    std::size_t maxLineBytes = 4 * 1024 * 1024;
    std::size_t maxEventBytes = 8 * 1024 * 1024;
  };

  struct Event {
    std::optional<std::string> id; // the last id field's value, as written
    std::string data;              // the data values joined by LF
    bool operator==(const Event &) const = default;
  };

  // A line buffer at most this large is kept for the next lines.
  static constexpr std::size_t keptLineCapacity = 16 * 1024;

  SSEFrameParser();
  explicit SSEFrameParser(Limits limits);

  std::vector<Event> feed(std::string_view bytes);
  // Forgets everything buffered (a new stream starts).
  void reset();
  // The bytes held for a line not yet complete, reserved or used.
  std::size_t lineCapacity() const { return lineBuffer_.capacity(); }

private:
  void takeLine(std::string_view line, std::vector<Event> &events);
  void dropEvent();

  Limits limits_;
  std::string lineBuffer_;
  // The previous chunk ended with CR: an LF at the start of this one belongs to it.
  bool afterCR_ = false;
  // The current line outgrew the limit: skip it up to its end.
  bool skippingLine_ = false;
  // The event being assembled lost a line to a limit or to bad UTF-8.
  bool eventDamaged_ = false;
  std::optional<std::string> currentId_;
  std::string currentData_;
};

} // namespace qm
