/*
 * Turns a token into the raw bytes a flow carries and back, and asks /proc about the process it
 * names. Both fromBytes and auditTokenToPid test the magic, so a token built in memory is checked
 * as well as one read from bytes. Because the kernel reuses process ids, auditTokenToPid compares
 * the token's start time with the one processStartTime reads now. procPidPath works from a bare
 * pid and makes no such comparison.
 */
#include "platform/process/AuditToken.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace tw::platform {

std::vector<std::uint8_t> AuditToken::bytes() const {
    std::vector<std::uint8_t> out(sizeof(AuditToken));
    std::memcpy(out.data(), this, sizeof(AuditToken));
    return out;
}

std::optional<AuditToken> AuditToken::fromBytes(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() != sizeof(AuditToken)) {
        return std::nullopt;
    }
    AuditToken token;
    // The copy also overwrites the default magic, so the test below sees the value from the bytes.
    std::memcpy(&token, bytes.data(), sizeof(AuditToken));
    if (token.magic != kMagic) {
        return std::nullopt;
    }
    return token;
}

std::optional<std::uint64_t> processStartTime(int pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer) - 1);
    ::close(fd);
    if (n <= 0) {
        return std::nullopt;
    }
    const std::string_view stat(buffer, static_cast<std::size_t>(n));
    // The command name in parentheses may hold spaces and parentheses itself: fields follow the last ")".
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    // After ")" come field 3 (state) onwards; the start time is field 22.
    std::size_t pos = close + 1;
    // pos starts on the space before field 3 and each pass moves it to the space before the next
    // field. After 19 passes it stands before field 22.
    for (int field = 3; field < 22; ++field) {
        pos = stat.find(' ', pos + 1);
        if (pos == std::string_view::npos) {
            return std::nullopt;
        }
    }
    std::uint64_t value = 0;
    bool any = false;
    for (std::size_t i = pos + 1; i < stat.size() && stat[i] >= '0' && stat[i] <= '9'; ++i) {
        value = value * 10 + static_cast<std::uint64_t>(stat[i] - '0');
        any = true;
    }
    if (!any) {
        return std::nullopt;
    }
    return value;
}

std::optional<int> auditTokenToPid(const AuditToken& token) {
    if (token.magic != AuditToken::kMagic || token.pid <= 0) {
        return std::nullopt;
    }
    if (token.processStart != 0) {
        const auto start = processStartTime(token.pid);
        // Only two known start times that differ reject the pid. A start time of 0 in the token,
        // or one /proc does not give, lets it through.
        if (start && *start != token.processStart) {
            return std::nullopt;
        }
    }
    return token.pid;
}

int procPidPath(int pid, char* buffer, std::uint32_t bufferSize) {
    if (pid <= 0 || buffer == nullptr || bufferSize < 2) {
        return 0;
    }
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/%d/exe", pid);
    const ssize_t n = ::readlink(link, buffer, bufferSize - 1);
    // readlink cuts silently and adds no terminator. With a bufferSize of 16 it may write 15
    // bytes, so 14 is the longest result accepted.
    if (n <= 0 || static_cast<std::uint32_t>(n) >= bufferSize - 1) {
        // Nothing, or possibly cut short: a partial path is no answer.
        buffer[0] = '\0';
        return 0;
    }
    std::size_t length = static_cast<std::size_t>(n);
    static constexpr std::string_view kDeleted = " (deleted)";
    if (std::string_view(buffer, length).ends_with(kDeleted)) {
        length -= kDeleted.size();
    }
    buffer[length] = '\0';
    return static_cast<int>(length);
}

} // namespace tw::platform
