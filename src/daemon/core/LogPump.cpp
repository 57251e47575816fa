#include "daemon/core/LogPump.h"

#include "base/files/Descriptor.h"
#include "base/text/Utf8.h"
#include "base/time/TimeFormat.h"
#include "daemon/core/EnforcementHealthSink.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace qm {

namespace {

// Created for root alone, then opened to the access the log has.
platform::LogFiles::Opened openLogFile(platform::LogFiles &files, const std::string &path,
                                       platform::LogFiles::Open how,
                                       const LogFileAccess::Access &access) {
  auto opened = files.open(path, how, LogFileAccess::rootOnlyMode);
  if (opened.file) {
    LogFileAccess::apply(*opened.file, access);
  }
  return opened;
}

bool outOfRoom(int error) { return error == ENOSPC || error == EDQUOT; }

} // namespace

std::unique_ptr<LogPump> LogPump::open(std::string path,
                                       std::shared_ptr<const platform::Clocks> clocks,
                                       std::shared_ptr<platform::LogFiles> files,
                                       const platform::Users &users) {
  const auto access = LogFileAccess::forThisMachine(users);
  auto opened = openLogFile(*files, path, platform::LogFiles::Open::appending, access);
  if (!opened.file) {
    return nullptr;
  }
  // An earlier run's rotated file may have been written wider.
  LogFileAccess::applyToPath(*files, path + ".1", access);
  return std::unique_ptr<LogPump>(new LogPump(std::move(path), std::move(clocks), std::move(files),
                                              access, std::move(opened.file)));
}

LogPump::LogPump(std::string path, std::shared_ptr<const platform::Clocks> clocks,
                 std::shared_ptr<platform::LogFiles> files, LogFileAccess::Access access,
                 std::unique_ptr<platform::LogFiles::File> file)
    : path_(std::move(path)), clocks_(std::move(clocks)), files_(std::move(files)), access_(access),
      file_(std::move(file)), bytesWritten_(file_->size()) {}

void LogPump::pump(int readFD) {
  const files::Descriptor input(readFD);
  std::string pending;
  std::vector<char> chunk(readSize);
  for (;;) {
    const auto n = files_->read(input.get(), chunk);
    if (!n || *n == 0) {
      break;
    }
    // The bytes pending before this read hold no newline; search only the new ones.
    std::size_t searchFrom = pending.size();
    pending.append(chunk.data(), *n);
    std::size_t lineStart = 0;
    for (std::size_t newline = pending.find('\n', searchFrom); newline != std::string::npos;
         newline = pending.find('\n', lineStart)) {
      emit(std::string_view(pending).substr(lineStart, newline - lineStart));
      lineStart = newline + 1;
    }
    pending.erase(0, lineStart);
    if (pending.size() > lineLimit) {
      emit(pending);
      pending.clear();
    }
  }
  if (!pending.empty()) {
    emit(pending);
  }
}

std::string LogPump::stamped(std::string_view text) const {
  std::string record = "[";
  record += timefmt::formatLogStamp(clocks_->wallNs());
  record += "] ";
  record += text;
  record += '\n';
  return record;
}

std::string LogPump::notice() const {
  if (ledger_) {
    if (!ledger_->pending()) {
      return {};
    }
    return ledger_->pendingText([this](std::string_view text) { return stamped(text); },
                                [](std::int64_t ns) { return timefmt::formatLogStamp(ns); });
  }
  if (linesLost_ == 0) {
    return {};
  }
  return stamped("daemon log: " + std::to_string(linesLost_) + " lines could not be written (" +
                 std::strerror(lostError_) + ")");
}

void LogPump::noticeWritten() {
  linesLost_ = 0;
  if (ledger_) {
    ledger_->told();
  }
}

void LogPump::emit(std::string_view line) {
  const std::string text = utf8::withReplacements(line);
  if (journal_) {
    journal_->write(text);
  }
  const std::string record = stamped(text);
  // Lines that could not be written are told before the next one that can.
  const std::string told = notice();
  rotateIfNeeded(told.size() + record.size());
  if (!told.empty() && file_->appendWhole(told) == 0) {
    bytesWritten_ += told.size();
    noticeWritten();
  }
  const bool startup = ledger_ && !startupSeen_ && text.starts_with(startupPrefix_);
  if (startup) {
    startupSeen_ = true;
    ledger_->keepStartupLine(record);
  }
  if (const int error = file_->appendWhole(record); error == 0) {
    bytesWritten_ += record.size();
    if (startup) {
      ledger_->startupLineWritten();
    }
  } else {
    ++linesLost_;
    lostError_ = error;
    if (ledger_) {
      ledger_->lost(record, text.starts_with(EnforcementHealthSink::prefix), error);
    }
  }
  // Even a line the disk refused is carried into the next file.
  carryOver_.wrote(record, text);
}

void LogPump::rotateIfNeeded(std::uint64_t adding) {
  if (path_.empty() || bytesWritten_ + adding <= rotationThreshold) {
    return;
  }
  // Until the new file is made, the old one is written on.
  beginNewFile();
}

bool LogPump::beginNewFile() {
  const std::string next = path_ + ".next";
  const std::string rotated = path_ + ".1";
  files_->remove(next);
  auto opened = openLogFile(*files_, next, platform::LogFiles::Open::fresh, access_);
  // Every inode held by others: the generation a rotation drops anyway gives
  // up its own, so the log keeps to its bound rather than grow until the
  // blocks run out.
  if (!opened.file && outOfRoom(opened.error) && files_->remove(rotated) == 0) {
    opened = openLogFile(*files_, next, platform::LogFiles::Open::fresh, access_);
  }
  if (!opened.file) {
    return false;
  }
  const std::string carried = carryOver_.carried();
  const std::string head = carried.empty() ? std::string() : stamped(rotationMarker) + carried;
  int headError = opened.file->appendWhole(head);
  // The generation a rotation drops anyway makes the room for the head.
  if (headError != 0 && outOfRoom(headError) && files_->remove(rotated) == 0) {
    headError = opened.file->appendWhole(head);
  }
  if (headError != 0 || !files_->rename(path_, rotated)) {
    opened.file.reset();
    files_->remove(next);
    return false;
  }
  if (!files_->rename(next, path_)) {
    files_->rename(rotated, path_);
    opened.file.reset();
    files_->remove(next);
    return false;
  }
  file_ = std::move(opened.file);
  bytesWritten_ = head.size();
  return true;
}

} // namespace qm
