/*
 * Gathers small pieces of text in a buffer and passes them to the sink in order; the owner must
 * call flush() at the end, as nothing else hands on the remainder.
 */
#include "base/json/TextStream.h"

#include <algorithm>

namespace qm::json {

// A chunk size of 0 is raised to 1, since append() could otherwise never make progress.
TextStream::TextStream(Sink sink, std::size_t chunkBytes)
    : sink_(std::move(sink)), chunkBytes_(std::max<std::size_t>(chunkBytes, 1)) {
  buffer_.reserve(chunkBytes_);
}

TextStream &TextStream::operator+=(std::string_view text) {
  if (buffer_.size() + text.size() > chunkBytes_) {
    flush();
    if (text.size() > chunkBytes_) {
      sink_(text);
      return *this;
    }
  }
  buffer_ += text;
  return *this;
}

TextStream &TextStream::operator+=(char c) { return *this += std::string_view(&c, 1); }

void TextStream::append(std::size_t count, char c) {
  while (count > 0) {
    if (buffer_.size() == chunkBytes_) {
      flush();
    }
    const std::size_t run = std::min(count, chunkBytes_ - buffer_.size());
    buffer_.append(run, c);
    count -= run;
  }
}

void TextStream::flush() {
  if (!buffer_.empty()) {
    sink_(buffer_);
    buffer_.clear();
  }
}

} // namespace qm::json
