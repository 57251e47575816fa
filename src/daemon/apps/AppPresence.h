#pragma once

#include <cstdint>

namespace qm {

// One reading of whether the menu-bar app is installed.
enum class AppPresence : std::uint8_t {
  present,           // a complete bundle, or one that looks like the app and cannot be read
  absent,            // no bundle of the app anywhere the scan looks
  observationFailed, // a place the scan must look cannot be listed, and nothing was found
  incomplete,        // a bundle of the app lacks its property list or executable
};

} // namespace qm
