/*
 * Resolves the /proc/PID/exe link of a process and keeps what follows the last slash, so
 * /usr/bin/curl gives curl; each failure gives nullopt.
 */
#include "platform/xpc/ProcessIdentity.h"

#include <climits>
#include <string>
#include <unistd.h>

namespace tw::platform {

std::optional<std::string> executableName(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char path[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), path, sizeof(path));
    if (length < 1) return std::nullopt;
    // readlink writes no terminating zero, so the string is built from the returned length.
    const std::string full(path, static_cast<std::size_t>(length));
    const auto slash = full.find_last_of('/');
    std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
    if (name.empty()) return std::nullopt;
    return name;
}

} // namespace tw::platform
