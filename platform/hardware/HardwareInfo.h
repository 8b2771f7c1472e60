#pragma once

// Facts about the machine the program runs on, read from the kernel's files: the firmware's serial number
// and model (/sys/class/dmi/id, /proc/device-tree), the network interfaces (/sys/class/net), the processor
// (/proc/cpuinfo, /sys/devices/system/cpu), the display adapters (libpci over /sys/bus/pci), memory and
// processor count (sysconf) and the operating-system release (/etc/os-release).
//
// Every file is read below a root directory, "/" for the running machine; a test points the root at a
// fixture tree. Nothing is cached: every call reads afresh. Safe to call from any thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tw::platform {

/// A complete six-octet Ethernet address.
using MacAddress = std::array<std::uint8_t, 6>;

/// The operating system's version as a triple (missing parts are 0).
struct OperatingSystemVersion {
    int majorVersion = 0;
    int minorVersion = 0;
    int patchVersion = 0;
    bool operator==(const OperatingSystemVersion&) const = default;
};

/// What /etc/os-release says about the system.
struct OperatingSystemRelease {
    std::string name;       ///< NAME ("Debian GNU/Linux"), "Linux" when absent
    std::string prettyName; ///< PRETTY_NAME, else the name
    std::string versionId;  ///< VERSION_ID as written ("12", "22.04"), "" when absent
    OperatingSystemVersion version;
};

class HardwareInfo {
public:
    struct Options {
        /// Where /sys, /proc and /etc are read. Any other root than "/" is a fixture: the kernel is then
        /// not asked for what files cannot show (permanent MAC addresses) and udev's hardware database is
        /// not consulted for PCI names.
        std::filesystem::path root = "/";
        /// uname's machine field unless set (a fixture may pretend to be another architecture).
        std::optional<std::string> machine;
    };

    HardwareInfo();
    explicit HardwareInfo(Options options);

    /// The running machine.
    static const HardwareInfo& system();

    const std::filesystem::path& root() const { return m_options.root; }
    bool isLiveSystem() const { return m_live; }

    /// The firmware's serial number (DMI product_serial, else the device tree's serial-number), trimmed.
    /// Nothing when unreadable (the DMI file is readable by root only), empty or a vendor placeholder.
    std::optional<std::string> platformSerial() const;

    /// The primary Ethernet address: among the Ethernet-type interfaces backed by a device, the one with
    /// the lowest interface index that has a complete six-octet address. The permanent address is used
    /// where the driver gives one, else the current one. Nothing when there is no such interface.
    std::optional<MacAddress> primaryEthernetAddress() const;

    /// The installation's machine identity (/etc/machine-id: 32 lower-case hex digits, not all zero). It
    /// does not depend on the network namespace, where a fresh /sys shows no interface backed by a device.
    std::optional<std::string> machineId() const;

    /// The model identifier: DMI product_name, else the device tree's model. Nothing when neither is usable.
    std::optional<std::string> modelIdentifier() const;
    /// The board's own description of itself (the device tree's model), for machines without DMI.
    std::optional<std::string> productDescription() const;
    /// The machine's maker: DMI sys_vendor. Nothing when unreadable, empty or a vendor placeholder.
    std::optional<std::string> systemVendor() const;

    /// The processor's brand text (/proc/cpuinfo "model name").
    std::optional<std::string> cpuBrand() const;
    /// Physical cores: distinct (package, core) pairs of the CPU topology. Nothing when unreadable.
    std::optional<int> physicalCoreCount() const;
    /// The name of the first PCI display device, as the PCI name database gives it.
    std::optional<std::string> gpuName() const;

    /// uname's machine field ("x86_64", "aarch64"), "" when uname fails.
    std::string machineArchitecture() const;
    /// Physical memory in bytes (sysconf).
    std::uint64_t physicalMemory() const;
    /// Processors online (sysconf), at least 1.
    int processorCount() const;

    /// The operating system's release and version triple.
    OperatingSystemRelease operatingSystemRelease() const;
    OperatingSystemVersion operatingSystemVersion() const { return operatingSystemRelease().version; }

    /// The value that the named system control has on a Mac, from its Linux source: "hw.model" (the model
    /// identifier), "machdep.cpu.brand_string", "hw.physicalcpu", "hw.logicalcpu" and "hw.ncpu",
    /// "hw.memsize", "hw.machine". Nothing for any other name or when the source gives nothing.
    std::optional<std::string> sysctlString(std::string_view name) const;

    /// The computer's display name: PRETTY_HOSTNAME of /etc/machine-info, else the host name.
    std::string hostName() const;

    /// A firmware serial that vendors leave as a placeholder ("To Be Filled By O.E.M.", "Default string",
    /// "System Serial Number", "0", ...), compared without regard to case and surrounding blanks.
    static bool isPlaceholderSerial(std::string_view serial);
    /// Parses "aa:bb:cc:dd:ee:ff" (also with "-"); exactly six octets of two hexadecimal digits, else nothing.
    static std::optional<MacAddress> parseMacAddress(std::string_view text);
    /// Parses a VERSION_ID such as "12", "22.04" or "3.19.1" into a triple; nothing when it has no number.
    static std::optional<OperatingSystemVersion> parseVersion(std::string_view text);

private:
    std::filesystem::path path(std::string_view absolute) const;
    std::optional<std::string> readText(std::string_view absolute) const;
    std::optional<MacAddress> permanentAddress(const std::string& interfaceName) const;

    Options m_options;
    bool m_live = true;
};

} // namespace tw::platform
