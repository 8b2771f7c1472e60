/*
 * Works out one identity string for the device by trying its sources in a fixed order, and passes
 * it between programs through a small file. The writing side takes its value from the hardware
 * sources alone; the reading side consults the file after the serial number and ahead of the
 * weaker sources. The file gives readers the published value only if publishing has run before
 * they ask. No result is cached, so each call looks at the sources again.
 */
#include "shared/SerialNumber.h"

#include "base/StringHelpers.h"
#include "platform/defaults/DefaultsSuite.h"
#include "platform/oslog/OSLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace tw {

namespace fs = std::filesystem;

namespace {

// The longest identity accepted from the file, in bytes, counted after surrounding blanks are
// stripped.
constexpr std::size_t kMaxIdentity = 256;

std::string_view trimmed(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// A write may take only part of the text or be interrupted by a signal, so this continues from the
// bytes already written until none are left. On false, errno still holds the reason for the caller
// to log.
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// High half of each byte first, with leading zeros kept: the byte 0x0a gives "0a", so the text has
// two digits for every byte.
std::string SerialNumber::macIdentity(const platform::MacAddress& mac) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : mac) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0f]);
    }
    return text;
}

// The fixed text in front ties the digest to this use: hashing the bare machine id elsewhere gives
// a different value. Changing it would change the identity of each device that relies on this
// fallback.
std::string SerialNumber::machineIdentity(const std::string& machineId) {
    return sha256("com.tarnwick.macos.agent device " + machineId).substr(0, 12);
}

// Leaves the identity file out on purpose: publishing uses this result, and reading the file here
// would let an old value be written back indefinitely.
std::string SerialNumber::hardwareIdentity(const platform::HardwareInfo& hardware) {
    if (auto serial = hardware.platformSerial()) return *serial;
    if (auto mac = hardware.primaryEthernetAddress()) return macIdentity(*mac);
    if (auto machine = hardware.machineId()) return machineIdentity(*machine);
    return "";
}

fs::path SerialNumber::identityFilePath() {
    return platform::containerDirectory(kAppGroup, platform::ContainerRole::extension) / kIdentityFileName;
}

std::optional<std::string> SerialNumber::readIdentityFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // Two bytes beyond the limit leave room for the line end and still expose an overlong
    // identity. 256 characters and a newline trim to 256 and pass; 257 characters stay 257 and are
    // refused.
    std::string text(kMaxIdentity + 2, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::string_view identity = trimmed(text);
    if (identity.empty() || identity.size() > kMaxIdentity) return std::nullopt;
    for (char c : identity) {
        // One line of printable ASCII: anything else is not an identity we wrote.
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return std::nullopt;
    }
    return std::string(identity);
}

std::string SerialNumber::deviceSerial(const platform::HardwareInfo& hardware, const fs::path& identityFile) {
    if (auto serial = hardware.platformSerial()) return *serial;
    if (auto stored = readIdentityFile(identityFile)) return *stored;
    if (auto mac = hardware.primaryEthernetAddress()) return macIdentity(*mac);
    if (auto machine = hardware.machineId()) return machineIdentity(*machine);
    return "";
}

std::string SerialNumber::deviceSerial() {
    return deviceSerial(platform::HardwareInfo::system(), identityFilePath());
}

bool SerialNumber::publishDeviceIdentity(const platform::HardwareInfo& hardware, const fs::path& identityFile) {
    const std::string identity = hardwareIdentity(hardware);
    std::error_code ec;
    if (identity.empty()) {
        // An identity left from other hardware would be worse than none.
        fs::remove(identityFile, ec);
        // Removing a file that is not there sets no error, so that case also counts as success.
        return !ec;
    }

    const fs::path directory = identityFile.parent_path();
    fs::create_directories(directory, ec);
    if (ec) {
        oslog::defaultLog().error("Agent: Cannot create %{public}s for the device identity: %{public}s",
                                  directory.string(), ec.message());
        return false;
    }
    // Other users (the app) must be able to reach the file; listing the directory stays as it is.
    struct stat st {};
    if (::stat(directory.c_str(), &st) == 0 && (st.st_mode & (S_IXGRP | S_IXOTH)) != (S_IXGRP | S_IXOTH)) {
        ::chmod(directory.c_str(), (st.st_mode & 07777) | S_IXGRP | S_IXOTH);
    }

    // The temporary file sits in the target's own directory because rename replaces a file
    // atomically only within one file system. mkstemp fills in the X characters in place, so temp
    // then holds the real name.
    std::string temp = (directory / (std::string(kIdentityFileName) + ".XXXXXX")).string();
    int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        oslog::defaultLog().error("Agent: Cannot write the device identity to %{public}s: %{public}s",
                                  identityFile.string(), std::strerror(errno));
        return false;
    }
    // mkstemp creates the file for its owner only, hence the explicit mode, which the umask does
    // not affect. Syncing before the rename keeps a crash from leaving the final name on
    // incomplete contents.
    bool ok = ::fchmod(fd, 0644) == 0 && writeAll(fd, identity + "\n") && ::fsync(fd) == 0;
    // Kept at once, since close and unlink below may overwrite errno before the message is built.
    int savedErrno = errno;
    // close stands first so that the descriptor is released even when an earlier step failed.
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(temp.c_str(), identityFile.c_str()) != 0) {
        savedErrno = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        oslog::defaultLog().error("Agent: Cannot write the device identity to %{public}s: %{public}s",
                                  identityFile.string(), std::strerror(savedErrno));
        return false;
    }
    return true;
}

bool SerialNumber::publishDeviceIdentity() {
    return publishDeviceIdentity(platform::HardwareInfo::system(), identityFilePath());
}

} // namespace tw
