#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::CredentialText {

// Why a text can be no token, device key or device id. Tokens and keys travel
// as the value of an "Authorization" header, which carries visible ASCII and
// inner spaces only: anything else either cannot be sent or does not arrive as
// it was given (a header's surrounding spaces are dropped). Device ids are
// held to the same form; the backend issues them alike.
enum class Problem { empty, blank, controlCharacter, surroundingSpace, outsideAscii };

// Nothing when `text` can be stored and sent as a credential.
std::optional<Problem> problemOf(std::string_view text);

// The error reply naming the fault and the field: "empty token", "blank key",
// "device_id holds a control character" ...
std::string refusal(Problem problem, std::string_view field);

// `refusal` of the problem of `text`, if it has one.
std::optional<std::string> refusalOf(std::string_view text, std::string_view field);

} // namespace qm::CredentialText
