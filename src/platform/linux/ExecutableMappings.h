#pragma once

#include "platform/linux/DynamicLoader.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

// The files a process maps executable, each once, in address order, from its
// memory map: `maps` (/proc/<pid>/maps) relative to the folder `at`. nullopt
// when the map cannot be read, or is larger than `maxTextBytes` as text. Each
// file's range names one of its mappings in /proc/<pid>/map_files.
//
// Where the kernel answers queries of the map (PROCMAP_QUERY, Linux 6.11),
// it is asked for the executable file mappings alone: the text names every
// mapping of the process, and writing it costs the kernel several times what
// the few mappings that can run cost. Elsewhere the text is read.
std::optional<std::vector<dynamicLoader::MappedFile>>
executableMappedFiles(int at, const std::string &maps, std::size_t maxTextBytes);

// The same without their paths where the kernel answers queries: cheaper,
// for what tells the mappings apart by their places and files alone.
std::optional<std::vector<dynamicLoader::MappedFile>>
executableMappedPlaces(int at, const std::string &maps, std::size_t maxTextBytes);

// The same from the text alone, as on a kernel that answers no query.
std::optional<std::vector<dynamicLoader::MappedFile>>
executableMappedFilesFromText(int at, const std::string &maps, std::size_t maxTextBytes);

} // namespace qm::platform
