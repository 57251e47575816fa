#pragma once

#include "platform/FileSample.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>
#include <string>

namespace qm::platform {

// The lower-case hexadecimal SHA-256 of what an open file holds, read from its
// start to its end; nullopt when a read fails.
std::optional<std::string> sha256OfOpenFile(int fd);

// The lower-case hexadecimal SHA-256 of the first `length` bytes of an open
// file, for each of `lengths` it holds, read once from its start; nullopt
// when a read fails.
std::optional<std::map<std::int64_t, std::string>>
prefixSha256sOfOpenFile(int fd, const std::vector<std::int64_t> &lengths);

// What a program compared by content is known by: the digest of the whole
// file, its loadable segments' bytes, the hash of each loaded page, and of
// each page of a payload it carries (ContentShape); nullopt when a read
// fails.
std::optional<ContentShape> contentShapeOfOpenFile(int fd);

// The sample of an open file of `size` bytes, the file `fileKey` names (see
// fileKeyOf): its loadable segments' bytes and the loaded pages sampled for
// it (sampledPages), and with `withTails` the tail pages (sampledTailPages);
// nullopt when a read fails.
// Where its own headers are none a loader takes, it is sampled as the
// layouts `asListed` gives lay out their bytes too (sampleOf).
std::optional<FileSample> sampleOfOpenFile(int fd, std::int64_t size, std::uint64_t fileKey,
                                           bool withTails = false,
                                           const LayoutsAsked &asListed = {});

} // namespace qm::platform
