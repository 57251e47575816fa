#pragma once

#include "platform/FileSample.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qm::platform {

// The lower-case hexadecimal SHA-256 of what an open file holds, read from its
// start to its end; nullopt when a read fails.
std::optional<std::string> sha256OfOpenFile(int fd);

// What a program compared by content is known by: the digest of the whole
// file, its loadable segments' bytes, the hash of each loaded page, and of
// each page of a payload it carries (ContentShape); nullopt when a read
// fails.
std::optional<ContentShape> contentShapeOfOpenFile(int fd);

// The sample of an open file of `size` bytes, the file `fileKey` names (see
// fileKeyOf): its loadable segments' bytes and the loaded pages sampled for
// it (sampledPages), and with `withTails` the tail pages (sampledTailPages);
// nullopt when a read fails.
std::optional<FileSample> sampleOfOpenFile(int fd, std::int64_t size, std::uint64_t fileKey,
                                           bool withTails = false);

} // namespace qm::platform
