#pragma once

#include "platform/LogFiles.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qm::platform {

// Log files in memory, with a disk of `room` bytes left and names whose
// opens fail, as a full disk or a held name would make them.
class FakeLogFiles : public LogFiles {
public:
  struct Node {
    std::string bytes;
    mode_t mode = 0;
    std::optional<gid_t> group;
  };

  std::map<std::string, std::shared_ptr<Node>> files;
  // Bytes the disk still takes; none for no bound.
  std::optional<std::uint64_t> room;
  // Opens of these paths fail with the errno given.
  std::map<std::string, int> refusedOpens;
  // What each input holds, read out in one go.
  std::map<int, std::string> inputs;
  // Writes still done before the writer is killed: every later one changes
  // nothing. None for no bound.
  std::optional<std::size_t> writesLeft;
  // Each write tried, as "<path> append" or "<path> at <offset>", killed or not.
  std::vector<std::string> writes;

  Opened open(const std::string &path, Open how, mode_t mode) override {
    if (const auto refused = refusedOpens.find(path); refused != refusedOpens.end()) {
      return {nullptr, refused->second};
    }
    auto &node = files[path];
    if (node && how == Open::fresh) {
      return {nullptr, EEXIST};
    }
    if (!node) {
      if (how == Open::existing) {
        files.erase(path);
        return {nullptr, ENOENT};
      }
      node = std::make_shared<Node>();
      node->mode = mode;
    }
    return {std::make_unique<OpenFile>(*this, node, path), 0};
  }
  int remove(const std::string &path) override {
    const auto found = files.find(path);
    if (found == files.end()) {
      return ENOENT;
    }
    if (room) {
      *room += found->second->bytes.size();
    }
    files.erase(found);
    return 0;
  }
  bool rename(const std::string &from, const std::string &to) override {
    const auto found = files.find(from);
    if (found == files.end()) {
      return false;
    }
    auto node = found->second;
    files.erase(found);
    files[to] = std::move(node);
    return true;
  }
  std::optional<std::size_t> read(int input, std::span<char> into) override {
    std::string &left = inputs[input];
    const std::size_t count = std::min(left.size(), into.size());
    std::copy_n(left.begin(), count, into.begin());
    left.erase(0, count);
    return count;
  }

  std::string text(const std::string &path) const {
    const auto found = files.find(path);
    return found == files.end() ? std::string() : found->second->bytes;
  }

private:
  class OpenFile : public File {
  public:
    OpenFile(FakeLogFiles &owner, std::shared_ptr<Node> node, std::string path)
        : owner_(owner), node_(std::move(node)), path_(std::move(path)) {}
    std::uint64_t size() const override { return node_->bytes.size(); }
    int appendWhole(std::string_view bytes) override {
      if (killed(path_ + " append")) {
        return EIO;
      }
      if (owner_.room && *owner_.room < bytes.size()) {
        return ENOSPC;
      }
      if (owner_.room) {
        *owner_.room -= bytes.size();
      }
      node_->bytes += bytes;
      return 0;
    }
    int writeAt(std::uint64_t offset, std::string_view bytes) override {
      if (killed(path_ + " at " + std::to_string(offset))) {
        return EIO;
      }
      const std::uint64_t end = offset + bytes.size();
      const std::uint64_t grows = end > node_->bytes.size() ? end - node_->bytes.size() : 0;
      if (owner_.room && *owner_.room < grows) {
        return ENOSPC;
      }
      if (owner_.room) {
        *owner_.room -= grows;
      }
      if (node_->bytes.size() < end) {
        node_->bytes.resize(end, '\0');
      }
      node_->bytes.replace(offset, bytes.size(), bytes);
      return 0;
    }
    std::optional<std::string> readAt(std::uint64_t offset, std::size_t count) const override {
      if (offset + count > node_->bytes.size()) {
        return std::nullopt;
      }
      return node_->bytes.substr(offset, count);
    }
    bool isRegular() const override { return true; }
    bool changeMode(mode_t mode) override {
      node_->mode = mode;
      return true;
    }
    bool changeOwner(gid_t group) override {
      node_->group = group;
      return true;
    }

  private:
    bool killed(std::string write) {
      owner_.writes.push_back(std::move(write));
      if (!owner_.writesLeft) {
        return false;
      }
      if (*owner_.writesLeft == 0) {
        return true;
      }
      --*owner_.writesLeft;
      return false;
    }

    FakeLogFiles &owner_;
    std::shared_ptr<Node> node_;
    std::string path_;
  };
};

} // namespace qm::platform
