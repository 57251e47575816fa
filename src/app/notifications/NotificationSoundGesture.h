#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The app's four notice sounds. A notice's kind (the part of its identifier
// before "-" and the unique suffix) chooses one.
enum class NotificationSoundGesture { gain, loss, reblock, signature };

namespace NotificationSoundGestures {

std::string_view rawValue(NotificationSoundGesture gesture);
// Exact, case-sensitive.
std::optional<NotificationSoundGesture> fromRawValue(std::string_view text);
// "corvanta-" + raw value + ".aiff".
std::string fileName(NotificationSoundGesture gesture);

// The gesture of an identifier (or of a bare kind): an exact kind, else the
// longest kind the identifier starts with followed by "-"; none means the
// default sound.
std::optional<NotificationSoundGesture> forKey(std::string_view identifier);

// The sound file for an identifier, none for the default sound.
std::optional<std::string> soundNameForKey(std::string_view identifier);

} // namespace NotificationSoundGestures
} // namespace qm
