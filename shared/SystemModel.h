#pragma once

// The machine's model identifier, architecture, model name and maker, its operating system, and system-control
// strings, as the device report and the app's start-up log want them. These are this machine's own facts:
// the operating system from os-release, maker and model from the firmware (DMI), the architecture from uname.
// Reads the system afresh on every call.

#include "platform/hardware/HardwareInfo.h"

#include <optional>
#include <string>

namespace tw {

class SystemModel {
public:
    explicit SystemModel(const platform::HardwareInfo& hardware = platform::HardwareInfo::system());

    /// The model identifier (DMI product name or device-tree model); nothing when unknown.
    std::optional<std::string> modelIdentifier() const;
    /// The kernel's machine name ("x86_64", "aarch64"), "" when it cannot be read.
    std::string machineArchitecture() const;
    /// The model's name: for a Mac model identifier on x86_64 the model table's marketing name, else the
    /// board's own description (device tree), else the firmware's product name; nothing when there is none.
    std::optional<std::string> modelName() const;
    /// The machine's maker (DMI sys_vendor), "Unknown" when the firmware does not say.
    std::string vendor() const;
    /// The operating system's name (os-release NAME, "Linux" when absent).
    std::string operatingSystemName() const;
    /// The operating system's version as it writes it (os-release VERSION_ID: "12", "22.04"), "" when absent.
    std::string operatingSystemVersion() const;
    /// The name and version together ("Debian GNU/Linux 12"); the name alone without a version.
    std::string operatingSystemDescription() const;
    /// A system-control value as text ("machdep.cpu.brand_string"), "" when there is none.
    std::string sysctlString(const std::string& name) const;

private:
    const platform::HardwareInfo& m_hardware;
};

/// "macOS " + major + "." + minor, then "." + patch only when patch is 1 or more.
std::string osVersionString(int majorVersion, int minorVersion, int patchVersion);
std::string osVersionString(const platform::OperatingSystemVersion& version);

} // namespace tw
