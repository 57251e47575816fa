#pragma once

// A user's flood of launcher scripts, as an attack on the scan lays it: a
// launcher that execs 1,000 scripts of 900 lines (31 MB), each line an exec
// of a program that is not there.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qm::testing {

// The files of a flood in `folder`, path and text, the launcher last.
inline std::vector<std::pair<std::filesystem::path, std::string>>
launcherFlood(const std::filesystem::path &folder) {
  std::vector<std::pair<std::filesystem::path, std::string>> files;
  std::string launcher = "#!/bin/sh\n";
  for (int script = 0; script < 1000; ++script) {
    std::string text = "#!/bin/sh\n";
    for (int line = 0; line < 900; ++line) {
      text += "exec " + folder.string() + "/f" + std::to_string(script) + "-" +
              std::to_string(line) + "\n";
    }
    const std::filesystem::path path = folder / ("s" + std::to_string(script));
    launcher += "exec " + path.string() + "\n";
    files.emplace_back(path, std::move(text));
  }
  files.emplace_back(folder / "launch", std::move(launcher));
  return files;
}

} // namespace qm::testing
