#pragma once

// The device identity ("deviceid") that every console request and report carries: the firmware's serial
// number, or, on a machine without one, the primary Ethernet address as 12 lower-case hex digits, or, where
// neither can be seen (a virtual machine's program in a network namespace, a container), 12 lower-case hex
// digits derived from the installation's machine identity. A device always has an identity.
//
// The serial number is readable by root only. So that the app and the extension send the same identity,
// the extension (root) writes the identity it computed into a world-readable file in its container at
// start, and a program that cannot read the serial itself takes that file before falling back to the
// Ethernet address.

#include "platform/hardware/HardwareInfo.h"

#include <filesystem>
#include <optional>
#include <string>

namespace tw {

class SerialNumber {
public:
    /// The app group whose extension container holds the identity file.
    static constexpr const char* kAppGroup = "Q3VN8KT2XW.com.tarnwick.macos.agent";
    /// The identity file's name in that container.
    static constexpr const char* kIdentityFileName = "deviceid";

    /// This machine's identity (never absent, may be empty): the serial number, else the extension's
    /// identity file, else the Ethernet address, else the machine identity's digest, else "".
    static std::string deviceSerial();
    static std::string deviceSerial(const platform::HardwareInfo& hardware, const std::filesystem::path& identityFile);

    /// What the hardware alone says: the serial number, else the Ethernet address, else the machine
    /// identity's digest, else "" (a system without /etc/machine-id).
    static std::string hardwareIdentity(const platform::HardwareInfo& hardware);

    /// "a1b2c3d4e5f6".
    static std::string macIdentity(const platform::MacAddress& mac);
    /// The first 12 hex digits of a SHA-256 over the machine identity, so that the machine id itself (which
    /// should not leave the machine) is never sent.
    static std::string machineIdentity(const std::string& machineId);

    /// The identity file in the extension's container.
    static std::filesystem::path identityFilePath();

    /// The identity stored in the file: one line of printable text; nothing when the file is missing,
    /// empty or malformed.
    static std::optional<std::string> readIdentityFile(const std::filesystem::path& file);

    /// Writes hardwareIdentity() into the file (mode 0644, replaced atomically), creating its directory
    /// and making it searchable by everyone; with no identity the file is removed. The extension calls it
    /// once at start. False, with the reason in the log, when the file cannot be written.
    static bool publishDeviceIdentity();
    static bool publishDeviceIdentity(const platform::HardwareInfo& hardware,
                                      const std::filesystem::path& identityFile);
};

} // namespace tw
