#pragma once

// The machine's model identifier, architecture and model name, and system-control strings, as the device
// report and the app's start-up log want them. Reads the system afresh on every call.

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
    /// The marketing name: on x86_64 the model table's name ("Unknown" when the model is not in it),
    /// elsewhere the board's own description; nothing when there is none.
    std::optional<std::string> modelName() const;
    /// A system-control value as text ("machdep.cpu.brand_string"), "" when there is none.
    std::string sysctlString(const std::string& name) const;

private:
    const platform::HardwareInfo& m_hardware;
};

/// "macOS " + major + "." + minor, then "." + patch only when patch is 1 or more.
std::string osVersionString(int majorVersion, int minorVersion, int patchVersion);
std::string osVersionString(const platform::OperatingSystemVersion& version);

} // namespace tw
