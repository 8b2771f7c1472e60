#pragma once

// What an IPC call reports when it did not get through: the bus error's name and message.

#include <functional>
#include <string>

namespace tw::platform {

struct XPCError {
    std::string name;
    std::string message;

    /// "<name>: <message>", the text that error handlers log.
    std::string description() const { return message.empty() ? name : name + ": " + message; }
};

using XPCErrorHandler = std::function<void(const XPCError&)>;

/// Bus error names that this layer answers with itself.
namespace xpc_errors {
inline constexpr const char* accessDenied = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr const char* invalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* noReply = "org.freedesktop.DBus.Error.NoReply";
inline constexpr const char* unknownObject = "org.freedesktop.DBus.Error.UnknownObject";
inline constexpr const char* disconnected = "org.freedesktop.DBus.Error.Disconnected";
inline constexpr const char* failed = "org.freedesktop.DBus.Error.Failed";
/// The daemon did not apply a pushed suite; the message is the reason.
inline constexpr const char* defaultsNotApplied = "com.tarnwick.macos.agent.Error.DefaultsNotApplied";
} // namespace xpc_errors

} // namespace tw::platform
