/*
 * Turns a stream of bytes, cut at arbitrary places, into lines and the lines into events. feed()
 * returns the events that its bytes complete; an unfinished line and the fields of an unfinished
 * event stay in the members until the next call. Oversized input or bad UTF-8 marks the event as
 * damaged, and the blank line that ends it then drops it, so the following event is read normally.
 * reset() forgets all partial input.
 */
#include "daemon/backend/SSEFrameParser.h"

#include "base/text/Utf8.h"

namespace qm {

SSEFrameParser::SSEFrameParser() : SSEFrameParser(Limits()) {}

SSEFrameParser::SSEFrameParser(Limits limits) : limits_(limits) {}

void SSEFrameParser::reset() {
  lineBuffer_.clear();
  afterCR_ = false;
  skippingLine_ = false;
  eventDamaged_ = false;
  currentId_.reset();
  currentData_.clear();
}

std::vector<SSEFrameParser::Event> SSEFrameParser::feed(std::string_view bytes) {
  std::vector<Event> events;
  if (bytes.empty()) {
    return events;
  }
  // The previous piece ended in CR, so this LF belongs to the same line end. Taken as a line of
  // its own, it would be empty and end the event early.
  std::size_t start = afterCR_ && bytes.front() == '\n' ? 1 : 0;
  afterCR_ = false;
  while (start < bytes.size()) {
    const auto end = bytes.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      const auto rest = bytes.substr(start);
      if (!skippingLine_) {
        if (lineBuffer_.size() + rest.size() > limits_.maxLineBytes) {
          lineBuffer_.clear();
          skippingLine_ = true;
          eventDamaged_ = true;
        } else {
          lineBuffer_.append(rest);
        }
      }
      break;
    }
    const auto piece = bytes.substr(start, end - start);
    if (skippingLine_) {
      skippingLine_ = false;
    } else if (lineBuffer_.size() + piece.size() > limits_.maxLineBytes) {
      lineBuffer_.clear();
      eventDamaged_ = true;
    } else {
      lineBuffer_.append(piece);
      takeLine(lineBuffer_, events);
      lineBuffer_.clear();
      // A policy frame's line runs to hundreds of kilobytes, once in a while:
      // the memory goes back rather than waiting for the next one.
      if (lineBuffer_.capacity() > keptLineCapacity) {
        std::string().swap(lineBuffer_);
      }
    }
    start = end + 1;
    if (bytes[end] == '\r') {
      if (start < bytes.size()) {
        if (bytes[start] == '\n') {
          ++start;
        }
      } else {
        afterCR_ = true;
      }
    }
  }
  return events;
}

void SSEFrameParser::takeLine(std::string_view line, std::vector<Event> &events) {
  if (line.empty()) {
    // An event without data is dropped together with its id.
    if (eventDamaged_ || currentData_.empty()) {
      dropEvent();
      return;
    }
    events.push_back(Event{std::move(currentId_), std::move(currentData_)});
    dropEvent();
    return;
  }
  if (line.front() == ':') {
    return;
  }
  // Checked on the whole line, because a piece may end inside a character.
  if (!utf8::isValid(line)) {
    eventDamaged_ = true;
    return;
  }
  auto valueAfter = [&](std::string_view field) -> std::optional<std::string_view> {
    if (line.substr(0, field.size()) != field) {
      return std::nullopt;
    }
    auto value = line.substr(field.size());
    if (!value.empty() && value.front() == ' ') {
      value.remove_prefix(1);
    }
    return value;
  };
  if (auto id = valueAfter("id:")) {
    currentId_ = std::string(*id);
  } else if (auto data = valueAfter("data:")) {
    // The extra 1 stands for the joining newline and is counted for the first line too.
    if (currentData_.size() + data->size() + 1 > limits_.maxEventBytes) {
      eventDamaged_ = true;
      return;
    }
    if (!currentData_.empty()) {
      currentData_ += '\n';
    }
    currentData_.append(*data);
  }
}

void SSEFrameParser::dropEvent() {
  currentId_.reset();
  currentData_.clear();
  eventDamaged_ = false;
}

} // namespace qm
