#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qm::json {

// Text handed on a run at a time instead of built whole, so a long document
// (thousands of names) never sits in memory at once: the buffer, never
// larger than a chunk, goes to the sink whenever the next text would not fit
// in it (a text longer than a chunk goes on by itself). flush() hands on the
// rest.
class TextStream {
public:
  using Sink = std::function<void(std::string_view)>;
  static constexpr std::size_t kChunkBytes = 64 * 1024;

  explicit TextStream(Sink sink, std::size_t chunkBytes = kChunkBytes);

  TextStream &operator+=(std::string_view text);
  TextStream &operator+=(char c);
  void append(std::size_t count, char c);
  void flush();

private:
  Sink sink_;
  std::size_t chunkBytes_;
  std::string buffer_;
};

} // namespace qm::json
