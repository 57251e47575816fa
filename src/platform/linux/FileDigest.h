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

// What a program compared by content is known by, as `shapeRead` reads it
// from the open file, given the digest of the whole file; nullopt when a
// read fails.
std::optional<ContentShape> contentShapeOfOpenFile(int fd, const ShapeRead &shapeRead);

// Reads an open file's bytes at the offsets asked for.
ReadAt readerOf(int fd);

} // namespace qm::platform
