#pragma once

// Facts about the machine and its session that reports to the management console carry: the name of the
// user at the console and the computer's name as people see it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw::platform {

/// The user of the active session on seat0 (logind); where logind does not run, the user of the utmp login
/// on a graphical display (":0"), else on a text console (tty*), else the first login. Nothing when nobody
/// is logged in.
std::optional<std::string> consoleUserName();

/// The same from a utmp file only (tests pass a fixture).
std::optional<std::string> consoleUserFromUtmp(const std::filesystem::path& utmpFile);

/// The computer's name as people see it: PRETTY_HOSTNAME from machine-info, else the host name.
std::string localizedHostName(const std::filesystem::path& machineInfo = "/etc/machine-info");

/// The value of PRETTY_HOSTNAME in a machine-info text (an environment-style file: KEY=value lines, values
/// optionally in single or double quotes, with backslash escapes inside double quotes). Nothing when absent
/// or empty.
std::optional<std::string> prettyHostnameFrom(std::string_view machineInfoText);

} // namespace tw::platform
