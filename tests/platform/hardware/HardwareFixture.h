/*
 * Writes files in the layout of /sys, /proc and /etc below a temporary directory and gives that
 * directory to HardwareInfo as its root, so a test can pose as different machines. Absolute paths
 * are mapped under the root by path() and write(), and the setters build on these two. A test can
 * change files between two calls of info(), since each call makes a new HardwareInfo. The setters
 * are const because they change files, not members.
 */
#pragma once

// A fixture root with the few kernel files the hardware layer reads, built by the test that uses it.

#include "platform/hardware/HardwareInfo.h"
#include "tests/support/TempDir.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tw::testing {

class HardwareFixture {
public:
    // Lets other users read and enter the root, whatever mode TempDir gave it.
    HardwareFixture() { ::chmod(m_root.path().c_str(), 0755); }
    HardwareFixture(const HardwareFixture&) = delete;
    HardwareFixture& operator=(const HardwareFixture&) = delete;

    const std::filesystem::path& root() const { return m_root.path(); }
    std::filesystem::path path(const std::string& absolute) const {
        // relative_path() drops the leading slash. Without that, the / operator would return the
        // absolute right side alone, and path() would point at the machine's real /sys or /etc.
        return m_root.path() / std::filesystem::path(absolute).relative_path();
    }

    void write(const std::string& absolute, const std::string& content) const {
        m_root.write(std::filesystem::path(absolute).relative_path(), content);
    }

    /// A network interface as /sys/class/net shows it. Interfaces backed by a device get a "device" link.
    void addInterface(const std::string& name, int index, const std::string& address, bool device = true,
                      int type = 1) const {
        std::string dir = "/sys/class/net/" + name + "/";
        write(dir + "ifindex", std::to_string(index) + "\n");
        write(dir + "type", std::to_string(type) + "\n");
        write(dir + "address", address + "\n");
        if (device) {
            // The target is made before the link, because an existence check follows the link and
            // would call a dangling one absent.
            std::filesystem::create_directories(path("/sys/devices/pci0000:00/" + name));
            std::filesystem::create_directory_symlink(path("/sys/devices/pci0000:00/" + name), path(dir + "device"));
        }
    }

    void setSerial(const std::string& serial) const { write("/sys/class/dmi/id/product_serial", serial + "\n"); }
    void setProductName(const std::string& name) const { write("/sys/class/dmi/id/product_name", name + "\n"); }
    void setBrand(const std::string& brand) const {
        // The model line appears once per logical processor, as in the kernel's file, so a reader
        // has to cope with repeats.
        write("/proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: " + brand +
                                   "\nflags\t\t: fpu vme\n\nprocessor\t: 1\nmodel name\t: " + brand + "\n");
    }
    /// Logical processors `cpu<n>` with their package and core.
    void addCpu(int n, int package, int core) const {
        std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(n) + "/topology/";
        write(dir + "physical_package_id", std::to_string(package) + "\n");
        write(dir + "core_id", std::to_string(core) + "\n");
    }
    /// Physical cores, one logical processor each.
    void setCores(int cores) const {
        // All cores are in package 0 with ids equal to the processor numbers, so setCores(4) gives
        // four distinct cores.
        for (int i = 0; i < cores; ++i)
            addCpu(i, 0, i);
    }
    void addPciDevice(const std::string& slot, const std::string& vendor, const std::string& device,
                      const std::string& cls) const {
        // The values are written as given, so callers pass them as sysfs shows them, with 0x in
        // front.
        std::string dir = "/sys/bus/pci/devices/" + slot + "/";
        write(dir + "vendor", vendor + "\n");
        write(dir + "device", device + "\n");
        write(dir + "class", cls + "\n");
    }

    // The architecture has no file in the fixture, so a test passes it here.
    platform::HardwareInfo info(std::optional<std::string> machine = std::nullopt) const {
        return platform::HardwareInfo(platform::HardwareInfo::Options{m_root.path(), std::move(machine)});
    }

private:
    test::TempDir m_root{"tw-hardware"};
};

} // namespace tw::testing
