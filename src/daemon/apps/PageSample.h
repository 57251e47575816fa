#pragma once

#include "platform/FileSample.h"
#include "platform/ProcessTable.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::AppKillEnforcer {

// Which pages of a file are drawn for a cheap look at it, and how they are
// numbered: the rule LoadedIdentity judges a sample by, beside it so that a
// sample and a program read whole number their pages alike. The port only
// reads the bytes at the offsets asked for.
//
// A sample (platform::FileSample) holds the bytes each of a file's loadable
// segments holds, and `sampledPages` of its loaded pages (each segment cut
// into pages from its start, the pages numbered on through the segments)
// hashed: its first and last, and eight more drawn for that very file from a
// secret this run chose at its start; every loaded page of a file that loads
// no more. What a program loads is what runs: bytes appended, cut from its
// end, or in a section table or padding no segment loads change no page of
// it, and no one can make a file for places they cannot know. Where the part
// of the file past its segments' end (its tail) is larger than
// `minSampledTailBytes`, as where a small launcher carries its real program
// appended, and tails are asked for, `sampledTailPages` pages of the tail are
// hashed too, cut into pages from where the segments end.
struct PageSample {
  static constexpr std::int64_t pageBytes = 4096;
  // Loaded pages sampled, its first and last among them.
  static constexpr int sampledPages = 10;
  // A tail of more bytes than this has pages of it sampled: more than a
  // table of sections and bytes someone appended to step around a block
  // need, less than any appended program.
  static constexpr std::int64_t minSampledTailBytes = 16 * pageBytes;
  // Tail pages drawn, at most: one within each of its first 4, 16, 64 …
  // 16,384 pages and one anywhere in it, so however much was appended
  // after an appended program, several of them fall within that program.
  static constexpr int sampledTailPages = 8;
};

// The hash a sample keeps of one page's bytes, keyed by this run's secret:
// pages that collide cannot be made ahead of it.
std::uint64_t pageHash(const char *bytes, std::size_t length);
// Adds the next loaded page, of `length` bytes, to a program read whole.
void addLoadedPage(platform::ContentShape &shape, const char *bytes, std::size_t length);

// How many loaded pages segments of `loadedBytes` make, and where one of
// them lies: its segment, and its offset and length within that segment.
std::int64_t loadedPages(const std::vector<std::int64_t> &loadedBytes);
struct LoadedPage {
  std::size_t segment = 0;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};
std::optional<LoadedPage> loadedPageAt(const std::vector<std::int64_t> &loadedBytes,
                                       std::int64_t index);

// The loaded pages a sample of a file with segments of `loadedBytes` reads,
// for the file `fileKey` names (its device and inode): its first and last,
// and the others drawn from this run's secret, different for every file, in
// index order, each once; every page where there are no more than a sample
// reads.
std::vector<std::int64_t> sampledPages(const std::vector<std::int64_t> &loadedBytes,
                                       std::uint64_t fileKey);
// The tail pages a sample of a file with a tail of `tailBytes` reads (none
// for a tail of `minSampledTailBytes` or fewer), in index order, each once.
std::vector<std::int64_t> sampledTailPages(std::int64_t tailBytes, std::uint64_t fileKey);
std::uint64_t fileKeyOf(std::uint64_t dev, std::uint64_t ino);

// A program's shape as `readAt` reads its loadable segments, with the digest
// of its whole file; nullopt when a read fails or falls short. Its tail
// pages are numbered as a sample's are, from where its segments end.
std::optional<platform::ContentShape> loadedShapeOf(const platform::ReadAt &readAt,
                                                    std::int64_t size, std::string sha256);
// The sample of a file of `size` bytes that `fileKey` names, as `readAt`
// reads it, its tail pages too `withTails`; nullopt when a read fails or
// falls short. Where its own headers are none a loader takes, `asListed`
// is asked which layouts to sample it as besides (FileSample::asListed):
// those it gives that the file is long enough to hold.
using LayoutsAsked = std::function<std::vector<platform::Layout>()>;
std::optional<platform::FileSample> sampleOf(const platform::ReadAt &readAt, std::int64_t size,
                                             std::uint64_t fileKey, bool withTails = false,
                                             const LayoutsAsked &asListed = {});

// How a process's running files are sampled (ProcessTable::readRunningFiles),
// each as sampleOf samples it by its own identity: tail pages too
// `withTails`, which only a program that carries a payload needs; a file
// whose own headers are none a loader takes as each layout `layoutsWanted`
// gives for it besides.
using LayoutsWanted = std::function<std::vector<platform::Layout>(const platform::RunningFile &)>;
platform::ProcessTable::SampleRead sampling(bool withTails, LayoutsWanted layoutsWanted = {});

} // namespace qm::AppKillEnforcer
