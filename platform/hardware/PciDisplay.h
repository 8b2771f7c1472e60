#pragma once

// The display adapters on the PCI bus, through libpci's sysfs access method only (never raw port or
// memory access, so a fixture tree can stand in for /sys/bus/pci).

#include <filesystem>
#include <optional>
#include <string>

namespace tw::platform {

struct PciLookup {
    std::filesystem::path sysBusPci = "/sys/bus/pci"; ///< holds devices/<domain:bus:dev.fn>/{vendor,device,class}
    std::optional<std::filesystem::path> idsFile;     ///< the PCI name database; libpci's own when unset
    bool useHardwareDatabase = true;                  ///< also ask udev's hwdb for names
};

/// The name ("<vendor> <device>") of the display-class device (base class 0x03) with the lowest bus
/// address. Nothing when there is none or the bus cannot be read.
std::optional<std::string> firstDisplayDeviceName(const PciLookup& lookup);

} // namespace tw::platform
