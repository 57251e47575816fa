#include "platform/linux/ExecutableMappings.h"

#include "base/files/Descriptor.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qm::platform {

namespace {

// The kernel's query of a memory map, as its interface defines it (the C
// library's headers may predate it).
struct MapQuery {
  std::uint64_t size;
  std::uint64_t queryFlags;
  std::uint64_t queryAddress;
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t flags;
  std::uint64_t pageSize;
  std::uint64_t offset;
  std::uint64_t inode;
  std::uint32_t devMajor;
  std::uint32_t devMinor;
  std::uint32_t nameSize;
  std::uint32_t buildIdSize;
  std::uint64_t nameAddress;
  std::uint64_t buildIdAddress;
};
static_assert(sizeof(MapQuery) == 104);
constexpr unsigned long mapQueryRequest = _IOWR('f', 17, MapQuery);
constexpr std::uint64_t executableOnly = 0x04;
constexpr std::uint64_t coveringOrNext = 0x10;
constexpr std::uint64_t fileBackedOnly = 0x20;
// More than the kernel lets a process map (vm.max_map_count's default is
// 65,530): past it the text, with its own bound, decides.
constexpr std::size_t maxQueries = 1 << 17;

files::Descriptor openMap(int at, const std::string &path) {
  return files::Descriptor(::openat(at, path.c_str(), O_RDONLY | O_CLOEXEC));
}

std::optional<std::string> wholeText(int fd, std::size_t maxBytes) {
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 || static_cast<std::size_t>(got) > maxBytes - text.size()) {
      return std::nullopt;
    }
    if (got == 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<std::vector<dynamicLoader::MappedFile>> fromText(int fd, std::size_t maxBytes) {
  const auto text = wholeText(fd, maxBytes);
  if (!text) {
    return std::nullopt;
  }
  auto files = dynamicLoader::mappedFiles(*text);
  std::erase_if(files, [](const dynamicLoader::MappedFile &file) { return !file.executable; });
  return files;
}

// nullopt when the kernel cannot answer (too old, or a name longer than a
// path): the text then serves.
// Without `withNames` the paths stay empty, and the kernel writes none.
std::optional<std::vector<dynamicLoader::MappedFile>> fromQueries(int fd, bool withNames) {
  std::vector<dynamicLoader::MappedFile> files;
  dynamicLoader::MappedFilePlaces places;
  char name[PATH_MAX + 64];
  std::uint64_t address = 0;
  for (std::size_t asked = 0; asked < maxQueries; ++asked) {
    MapQuery query{};
    query.size = sizeof query;
    query.queryFlags = executableOnly | fileBackedOnly | coveringOrNext;
    query.queryAddress = address;
    if (withNames) {
      query.nameAddress = reinterpret_cast<std::uintptr_t>(name);
      query.nameSize = sizeof name;
    }
    if (::ioctl(fd, mapQueryRequest, &query) != 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == ENOENT) {
        return files; // no executable file mapping past `address`
      }
      return std::nullopt;
    }
    address = query.end;
    if (query.inode == 0 || (withNames && query.nameSize == 0)) {
      continue;
    }
    dynamicLoader::MappedFile file;
    file.major = query.devMajor;
    file.minor = query.devMinor;
    file.ino = query.inode;
    if (places.placeOf(file, files.size()) != files.size()) {
      continue;
    }
    char range[48];
    std::snprintf(range, sizeof range, "%llx-%llx", static_cast<unsigned long long>(query.start),
                  static_cast<unsigned long long>(query.end));
    file.range = range;
    // The size counts the name's closing NUL.
    if (withNames) {
      file.path.assign(name, query.nameSize - 1);
    }
    file.executable = true;
    files.push_back(std::move(file));
  }
  return std::nullopt;
}

// Asked of the kernel where it answers, else read from the text.
std::optional<std::vector<dynamicLoader::MappedFile>>
queriedOrRead(int at, const std::string &maps, std::size_t maxTextBytes, bool withNames) {
  const auto map = openMap(at, maps);
  if (!map) {
    return std::nullopt;
  }
  if (auto files = fromQueries(map.get(), withNames)) {
    return files;
  }
  return fromText(map.get(), maxTextBytes);
}

} // namespace

std::optional<std::vector<dynamicLoader::MappedFile>>
executableMappedFiles(int at, const std::string &maps, std::size_t maxTextBytes) {
  return queriedOrRead(at, maps, maxTextBytes, true);
}

std::optional<std::vector<dynamicLoader::MappedFile>>
executableMappedPlaces(int at, const std::string &maps, std::size_t maxTextBytes) {
  return queriedOrRead(at, maps, maxTextBytes, false);
}

std::optional<std::vector<dynamicLoader::MappedFile>>
executableMappedFilesFromText(int at, const std::string &maps, std::size_t maxTextBytes) {
  const auto map = openMap(at, maps);
  if (!map) {
    return std::nullopt;
  }
  return fromText(map.get(), maxTextBytes);
}

} // namespace qm::platform
