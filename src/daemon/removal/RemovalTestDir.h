#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qm {

// A temporary folder for one test, removed with everything in it.
class RemovalTestDir {
public:
  RemovalTestDir() {
    char pattern[] = "/tmp/qm-removal-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~RemovalTestDir() { std::filesystem::remove_all(path_); }
  RemovalTestDir(const RemovalTestDir &) = delete;
  RemovalTestDir &operator=(const RemovalTestDir &) = delete;

  const std::string &path() const { return path_; }
  std::string at(const std::string &relative) const { return path_ + "/" + relative; }
  // Writes `text` at the relative path, creating its folders.
  std::string write(const std::string &relative, const std::string &text) const {
    const std::string full = at(relative);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::binary) << text;
    return full;
  }
  static std::string read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

private:
  std::string path_;
};

} // namespace qm
