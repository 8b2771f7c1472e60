/*
 * Answers questions about the machine and its system from one hardware source, choosing fallbacks
 * where that source has no value. It keeps no results of its own, so each call asks the hardware
 * object again. The free functions at the end only format version numbers.
 */
#include "shared/SystemModel.h"

#include "shared/MacDeviceHardware.h"

namespace tw {

SystemModel::SystemModel(const platform::HardwareInfo& hardware) : m_hardware(hardware) {}

std::optional<std::string> SystemModel::modelIdentifier() const {
    return m_hardware.modelIdentifier();
}

std::string SystemModel::machineArchitecture() const {
    return m_hardware.machineArchitecture();
}

// Tries the most readable name first: the Mac model table, then the product description, then the
// raw identifier. The table is used only on x86_64 and only for an identifier it lists; others go
// on to the description. Empty when none of these is known.
std::optional<std::string> SystemModel::modelName() const {
    if (machineArchitecture() == "x86_64") {
        // A Mac keeps its marketing name whatever system it runs.
        const auto identifier = modelIdentifier();
        if (identifier && MacDeviceHardware::modelIndex(*identifier) < MacDeviceHardware::kModelCount)
            return MacDeviceHardware(m_hardware).modelName();
    }
    if (auto description = m_hardware.productDescription()) return description;
    return m_hardware.modelIdentifier();
}

std::string SystemModel::vendor() const {
    return m_hardware.systemVendor().value_or("Unknown");
}

std::string SystemModel::operatingSystemName() const {
    return m_hardware.operatingSystemRelease().name;
}

std::string SystemModel::operatingSystemVersion() const {
    return m_hardware.operatingSystemRelease().versionId;
}

std::string SystemModel::operatingSystemDescription() const {
    const auto release = m_hardware.operatingSystemRelease();
    // The space is added only with a version, so a release without one gives the bare name.
    return release.versionId.empty() ? release.name : release.name + " " + release.versionId;
}

std::string SystemModel::sysctlString(const std::string& name) const {
    return m_hardware.sysctlString(name).value_or("");
}

std::string osVersionString(int majorVersion, int minorVersion, int patchVersion) {
    std::string text = "macOS ";
    text += std::to_string(majorVersion);
    text += '.';
    text += std::to_string(minorVersion);
    // A patch of zero is left out: 14, 2, 0 gives "macOS 14.2", and 14, 2, 1 gives "macOS 14.2.1".
    if (patchVersion >= 1) {
        text += '.';
        text += std::to_string(patchVersion);
    }
    return text;
}

std::string osVersionString(const platform::OperatingSystemVersion& version) {
    return osVersionString(version.majorVersion, version.minorVersion, version.patchVersion);
}

} // namespace tw
