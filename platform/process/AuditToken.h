#pragma once

// The identity of the process behind a flow, carried with the flow as 32 opaque bytes (the size the
// filter's checks expect of an audit token). The layout is our own:
//   magic (4) | socket owner uid (4) | pid (4, 0 when unknown) | reserved (4) | socket inode (8) |
//   process start time in clock ticks after boot (8, 0 when unknown), all in host byte order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tw::platform {

struct AuditToken {
    static constexpr std::uint32_t kMagic = 0x54574154; // "TWAT"

    std::uint32_t magic = kMagic;
    std::uint32_t uid = 0;
    std::int32_t pid = 0;
    std::uint32_t reserved = 0;
    std::uint64_t socketInode = 0;
    std::uint64_t processStart = 0;

    /// The token as the 32 bytes a flow carries.
    std::vector<std::uint8_t> bytes() const;
    /// The token of 32 bytes; nothing for any other length or a foreign layout.
    static std::optional<AuditToken> fromBytes(const std::vector<std::uint8_t>& bytes);
};
static_assert(sizeof(AuditToken) == 32, "an audit token is 32 bytes");

/// The process id of the token, checked against the process now running under it: nothing when the token
/// names no process, or when the pid now belongs to a later process than the one that opened the socket.
std::optional<int> auditTokenToPid(const AuditToken& token);

/// Writes the executable's path of the process into `buffer` (without " (deleted)" when the file was
/// removed after the start) and returns its length; 0 when the path cannot be read (the process is gone,
/// or is a kernel thread) or does not fit.
int procPidPath(int pid, char* buffer, std::uint32_t bufferSize);

/// Start time of a process in clock ticks after boot, from /proc/PID/stat.
std::optional<std::uint64_t> processStartTime(int pid);

} // namespace tw::platform
