#pragma once

// Text that came from outside (host names learnt from DNS, process names, peers' answers) may hold any
// bytes. Before such text goes into JSON or a log it is made valid UTF-8.

#include <string>
#include <string_view>

namespace tw {

/// The text with every byte that does not start or continue a well-formed UTF-8 sequence (overlong forms,
/// surrogates and values above U+10FFFF included) replaced by U+FFFD. Valid text comes back unchanged.
std::string replacingInvalidUtf8(std::string_view text);

} // namespace tw
