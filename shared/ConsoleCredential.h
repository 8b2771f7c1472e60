#pragma once

// The user name and password, joined by a colon, with which the program authenticates to the management
// console and the rules update server (HTTP Basic authorisation of its Base64 form).

#include <string_view>

namespace tw {

inline constexpr std::string_view kConsoleCredential = "tarnwick:movu7sel";
static_assert(kConsoleCredential.size() == 17);

} // namespace tw
