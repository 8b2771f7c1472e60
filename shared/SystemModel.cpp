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

std::optional<std::string> SystemModel::modelName() const {
    if (machineArchitecture() == "x86_64") return MacDeviceHardware(m_hardware).modelName();
    return m_hardware.productDescription();
}

std::string SystemModel::sysctlString(const std::string& name) const {
    return m_hardware.sysctlString(name).value_or("");
}

std::string osVersionString(int majorVersion, int minorVersion, int patchVersion) {
    std::string text = "macOS ";
    text += std::to_string(majorVersion);
    text += '.';
    text += std::to_string(minorVersion);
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
