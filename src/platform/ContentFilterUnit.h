#pragma once

namespace qm::platform {

// The content filter's service and the version file of its installed program.
// The installer writes both beside the program; the app reads them to learn
// whether the filter is in place.
inline constexpr const char *kContentFilterUnit = "com.corvanta.QuillmarchMac.Sievelark.service";
// Lines "short_version=1.1.0" and "build_version=110".
inline constexpr const char *kContentFilterVersionFile =
    "/usr/libexec/quillmarch/sievelark.version";

} // namespace qm::platform
