#pragma once

// Descriptions of the machine's hardware for the device report and the about screens: marketing model
// name (from a table of Mac model identifiers), processor, clock and cores, graphics, neural engine,
// processor count and memory. Every string getter gives "Unknown" when its source gives nothing. Reads the
// system afresh on every call.

#include "platform/hardware/HardwareInfo.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

class MacDeviceHardware {
public:
    /// Rows of the model table; modelIndex() gives this for an identifier that is not in it.
    static constexpr int kModelCount = 94;

    explicit MacDeviceHardware(const platform::HardwareInfo& hardware = platform::HardwareInfo::system());

    /// The process's instance over the running machine.
    static const MacDeviceHardware& deviceHardware();

    std::string modelName() const;
    std::string processorName() const;
    std::string cpu() const;
    std::string gpu() const;
    std::string neuralEngine() const;
    std::string modelIdentifier() const;
    int processorCount() const;
    std::uint64_t ram() const;
    /// Memory in 1024-based units without blanks, as "16GB".
    std::string ramString() const;

    /// Position of the identifier in the model table (0-93), kModelCount when absent. Exact, case-sensitive.
    static int modelIndex(std::string_view identifier);
    /// The table's name at a position 0-93 ("" for any other).
    static std::string marketingName(int index);
    /// A byte count as a memory size: "16 GB", "1.5 MB", "512 bytes", "Zero KB" (1024-based units).
    static std::string memoryCountString(std::uint64_t bytes);

    std::optional<std::string> sysctlString(std::string_view name) const;

private:
    const platform::HardwareInfo& m_hardware;
};

} // namespace tw
