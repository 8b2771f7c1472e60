/*
 * Tests HardwareInfo in three ways: its static parsers on literal strings, its queries on trees
 * built by HardwareFixture, and the object from system() on the running machine. The fixture tests
 * write a file, ask through a new info() and then write the next file, so the order of steps
 * matters: each step relies on what earlier ones left in the tree. Data that is absent or unusable
 * comes back as an empty optional or a default value. The live test cannot know the right answers
 * in advance and compares them with uname, sysconf, /proc, /sys and the ip tool.
 */
#include "platform/hardware/HardwareInfo.h"

#include "tests/platform/hardware/HardwareFixture.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

using namespace tw::platform;
using tw::testing::HardwareFixture;
namespace fs = std::filesystem;

TEST(HardwareInfoParse, MacAddressMustBeSixCompleteOctets) {
    struct Case {
        const char* text;
        std::optional<MacAddress> want;
    };
    // Either case, colons or dashes, and the newline that sysfs puts at the end must all lead to
    // this one value.
    const MacAddress a1 = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6};
    // The separator is required and must be the same throughout: "a1:b2-c3:d4:e5:f6" mixes two
    // kinds and "a1b2c3d4e5f6" has none, so both are refused.
    Case cases[] = {
        {"a1:b2:c3:d4:e5:f6", a1},
        {"A1:B2:C3:D4:E5:F6\n", a1},
        {"a1-b2-c3-d4-e5-f6", a1},
        {"02:fc:00", std::nullopt}, // short: never padded with whatever follows
        {"a1:b2:c3:d4:e5", std::nullopt},
        {"a1:b2:c3:d4:e5:f6:07", std::nullopt}, // long (an InfiniBand-style address is no Ethernet one)
        {"a1:b2:c3:d4:e5:g6", std::nullopt},
        {"a1:b2-c3:d4:e5:f6", std::nullopt},
        {"a1b2c3d4e5f6", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HardwareInfo::parseMacAddress(c.text), c.want) << c.text;
}

TEST(HardwareInfoParse, PlaceholderSerials) {
    // The comparison ignores case and surrounding spaces. Zeros alone count as a blank, whether
    // one or eight of them, and so does an empty string.
    for (const char* s : {"To Be Filled By O.E.M.", "to be filled by o.e.m.", "Default string", "System Serial Number",
                          "0", "00000000", "  Not Specified ", "", "None"}) {
        EXPECT_TRUE(HardwareInfo::isPlaceholderSerial(s)) << s;
    }
    // A zero at the start or a space in the middle does not make a real serial a placeholder.
    for (const char* s : {"C02XL0GZJGH5", "PF2ABCDE", "0A1B", "VMware-56 4d"}) {
        EXPECT_FALSE(HardwareInfo::isPlaceholderSerial(s)) << s;
    }
}

TEST(HardwareInfoParse, OsReleaseVersions) {
    struct Case {
        const char* text;
        std::optional<OperatingSystemVersion> want;
    };
    Case cases[] = {
        {"12", OperatingSystemVersion{12, 0, 0}},
        {"22.04", OperatingSystemVersion{22, 4, 0}},
        {"3.19.1", OperatingSystemVersion{3, 19, 1}},
        {"14.2.1.7", OperatingSystemVersion{14, 2, 1}},
        {"39beta", OperatingSystemVersion{39, 0, 0}},
        {"rolling", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HardwareInfo::parseVersion(c.text), c.want) << c.text;
}

TEST(HardwareInfoFixture, SerialIsTrimmedAndPlaceholdersAreAbsent) {
    HardwareFixture f;
    EXPECT_EQ(f.info().platformSerial(), std::nullopt);
    f.setSerial("  C02XL0GZJGH5 ");
    EXPECT_EQ(f.info().platformSerial(), "C02XL0GZJGH5");
    // Replaces the good serial with a vendor's filler text, which must read as absent and not as a
    // serial.
    f.setSerial("To Be Filled By O.E.M.");
    EXPECT_EQ(f.info().platformSerial(), std::nullopt);
    // A board without DMI may carry its serial in the device tree (NUL-terminated).
    f.write("/proc/device-tree/serial-number", std::string("10000000a1b2c3d4") + '\0');
    // The DMI file still holds the filler, so the device tree also serves when the DMI serial is
    // unusable, not only when it is absent. The NUL is added as a character because a literal's
    // own terminator does not become part of a std::string.
    EXPECT_EQ(f.info().platformSerial(), "10000000a1b2c3d4");
}

TEST(HardwareInfoFixture, PrimaryEthernetIsTheLowestIndexDeviceWithACompleteAddress) {
    HardwareFixture f;
    // Only eth1 and eth0 qualify. lo and br0 have no device link, and ib0 has one but is of
    // another type with a longer address. Index 4 then beats 7, although eth1 was added first.
    f.addInterface("lo", 1, "00:00:00:00:00:00", false, 772);
    f.addInterface("br0", 2, "02:00:00:00:00:02", false); // virtual: no device
    f.addInterface("eth1", 7, "aa:bb:cc:dd:ee:07");
    f.addInterface("eth0", 4, "aa:bb:cc:dd:ee:04");
    f.addInterface("ib0", 3, "80:00:00:48:fe:80:00:00:00:00:00:00:00:00:00:00:00:00:00:00", true, 32);
    EXPECT_EQ(f.info().primaryEthernetAddress(), (MacAddress{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x04}));

    // A short or all-zero address does not make an interface primary; the next one does.
    HardwareFixture g;
    g.addInterface("eth0", 2, "02:fc:00");
    g.addInterface("eth1", 3, "00:00:00:00:00:00");
    g.addInterface("eth2", 5, "aa:bb:cc:dd:ee:05");
    EXPECT_EQ(g.info().primaryEthernetAddress(), (MacAddress{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x05}));

    // An interface without a usable address and a root without any interface give the same empty
    // answer.
    HardwareFixture none;
    none.addInterface("eth0", 2, "02:fc:00");
    EXPECT_EQ(none.info().primaryEthernetAddress(), std::nullopt);
    HardwareFixture empty;
    EXPECT_EQ(empty.info().primaryEthernetAddress(), std::nullopt);
}

TEST(HardwareInfoFixture, ModelProcessorAndRelease) {
    HardwareFixture f;
    EXPECT_EQ(f.info().modelIdentifier(), std::nullopt);
    f.write("/proc/device-tree/model", std::string("Raspberry Pi 4 Model B Rev 1.4") + '\0');
    EXPECT_EQ(f.info().modelIdentifier(), "Raspberry Pi 4 Model B Rev 1.4");
    f.setProductName("System Product Name"); // a vendor's blank
    // The product name is only filler, so the model from the device tree still stands. A real
    // product name, set next, takes precedence over it.
    EXPECT_EQ(f.info().modelIdentifier(), "Raspberry Pi 4 Model B Rev 1.4");
    f.setProductName("MacBookPro11,3");
    EXPECT_EQ(f.info().modelIdentifier(), "MacBookPro11,3");
    // sysctlString answers macOS names from the same data as the direct calls: hw.model gives the
    // model, machdep.cpu.brand_string the processor's brand and hw.physicalcpu the core count as
    // decimal text. A name it does not know gives nothing.
    EXPECT_EQ(f.info().sysctlString("hw.model"), "MacBookPro11,3");

    EXPECT_EQ(f.info().cpuBrand(), std::nullopt);
    f.setBrand("Intel(R) Core(TM) i7-4770HQ CPU @ 2.20GHz");
    EXPECT_EQ(f.info().sysctlString("machdep.cpu.brand_string"), "Intel(R) Core(TM) i7-4770HQ CPU @ 2.20GHz");

    // Two packages of two cores with two threads each; cpu8 is offline (no topology).
    EXPECT_EQ(f.info().physicalCoreCount(), std::nullopt);
    int n = 0;
    // Adds cpu0 to cpu7, with two processors for each pair of package and core. Core ids 0 and 1
    // occur in both packages, so the pairs must be counted: 2 * 2 = 4. Core ids alone would give
    // 2, and logical processors 8.
    for (int package = 0; package < 2; ++package) {
        for (int core = 0; core < 2; ++core) {
            f.addCpu(n++, package, core);
            f.addCpu(n++, package, core);
        }
    }
    f.write("/sys/devices/system/cpu/cpu8/online", "0\n");
    // This name also begins with "cpu" but has no number after it, so it must not count as a
    // processor.
    f.write("/sys/devices/system/cpu/cpufreq/policy0", "");
    EXPECT_EQ(f.info().physicalCoreCount(), 4);
    EXPECT_EQ(f.info().sysctlString("hw.physicalcpu"), "4");

    // Without a release file the version is the default value, not an empty optional.
    EXPECT_EQ(f.info().operatingSystemVersion(), OperatingSystemVersion{});
    f.write("/usr/lib/os-release", "NAME=\"Alpine Linux\"\nVERSION_ID=3.19.1\n");
    EXPECT_EQ(f.info().operatingSystemVersion(), (OperatingSystemVersion{3, 19, 1}));
    // The file in /etc takes precedence over the one in /usr/lib, which is still there: the
    // version becomes 12.0.0 instead of 3.19.1. Values may be bare or quoted, and the comment line
    // is skipped.
    f.write("/etc/os-release", "# comment\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                               "VERSION_ID=\"12\"\n");
    auto release = f.info().operatingSystemRelease();
    EXPECT_EQ(release.name, "Debian GNU/Linux");
    EXPECT_EQ(release.prettyName, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(release.version, (OperatingSystemVersion{12, 0, 0}));

    f.write("/etc/hostname", "build-host\n");
    EXPECT_EQ(f.info().hostName(), "build-host");
    // The pretty name takes precedence over /etc/hostname, which keeps its content.
    f.write("/etc/machine-info", "PRETTY_HOSTNAME=\"Ada's Laptop\"\n");
    EXPECT_EQ(f.info().hostName(), "Ada's Laptop");

    EXPECT_EQ(f.info("arm64").machineArchitecture(), "arm64");
    EXPECT_EQ(f.info().sysctlString("kern.unknown"), std::nullopt);
}

TEST(HardwareInfoFixture, GpuIsTheFirstDisplayDeviceOnThePciBus) {
    HardwareFixture f;
    EXPECT_EQ(f.info().gpuName(), std::nullopt); // no PCI bus at all
    // In this file a vendor starts at the margin and its devices follow, each after a tab. The
    // numbers have no 0x here, while the sysfs files have it, so the two forms must be matched.
    f.write("/usr/share/misc/pci.ids", "8086  Intel Corporation\n"
                                       "\t0a26  Haswell-ULT Integrated Graphics Controller\n"
                                       "10de  NVIDIA Corporation\n"
                                       "\t1c8d  GP107M [GeForce GTX 1050 Mobile]\n");
    f.addPciDevice("0000:00:03.0", "0x1af4", "0x1041", "0x020000"); // network controller
    EXPECT_EQ(f.info().gpuName(), std::nullopt);
    // PCI class 03 is the display class, so 0x030200 and 0x030000 both count and the network
    // controller's 0x020000 does not. The devices are added out of order: 0000:00:02.0 comes
    // before 0000:01:00.0 on the bus, so the Intel one is the answer.
    f.addPciDevice("0000:01:00.0", "0x10de", "0x1c8d", "0x030200");
    f.addPciDevice("0000:00:02.0", "0x8086", "0x0a26", "0x030000");
    EXPECT_EQ(f.info().gpuName(), "Intel Corporation Haswell-ULT Integrated Graphics Controller");

    // A device that the name database does not know is still named by its numbers.
    HardwareFixture g;
    // This root has no pci.ids at all, so the numbers must do without the database. They are shown
    // without their 0x.
    g.addPciDevice("0000:00:02.0", "0x1234", "0x1111", "0x030000");
    EXPECT_EQ(g.info().gpuName(), "Device 1234:1111");

    // A damaged bus entry (no mandatory "vendor" file) is reported as no GPU, never ends the process.
    HardwareFixture broken;
    broken.write("/sys/bus/pci/devices/0000:00:02.0/class", "0x030000\n");
    EXPECT_EQ(broken.info().gpuName(), std::nullopt);
    EXPECT_EQ(broken.info().gpuName(), std::nullopt); // and again: nothing was left behind
}

// This machine's own files: whatever they hold, the answers must agree with the kernel's other views.
TEST(HardwareInfoLive, AgreesWithTheRunningSystem) {
    const HardwareInfo& info = HardwareInfo::system();
    EXPECT_TRUE(info.isLiveSystem());

    utsname name{};
    ASSERT_EQ(::uname(&name), 0);
    EXPECT_EQ(info.machineArchitecture(), name.machine);
    EXPECT_EQ(info.processorCount(), ::sysconf(_SC_NPROCESSORS_ONLN));
    // 64ull << 20 is 67108864 bytes, or 64 MiB. A machine with 16 GiB whose size was given in KiB
    // would report 16777216 and fail here.
    EXPECT_GT(info.physicalMemory(), 64ull << 20);

    // No answer is accepted, since a system may not show its processor topology.
    if (auto cores = info.physicalCoreCount()) {
        EXPECT_GE(*cores, 1);
        // The limit is the number of configured processors, not of those online: a core has at
        // least one logical processor, but some may be switched off.
        EXPECT_LE(*cores, ::sysconf(_SC_NPROCESSORS_CONF));
    }

    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, brand;
    while (brand.empty() && std::getline(cpuinfo, line)) {
        // Skips the colon and the space after it, so "model name\t: X" gives "X".
        if (line.rfind("model name", 0) == 0) brand = line.substr(line.find(':') + 2);
    }
    // Some machines have no "model name" line. brand then stays empty, and cpuBrand() must be
    // absent or empty as well.
    EXPECT_EQ(info.cpuBrand().value_or(""), brand);

    if (auto mac = info.primaryEthernetAddress()) {
        // It is the address (or the burnt-in address) of an Ethernet interface backed by a device.
        bool found = false;
        std::error_code ec;
        // Uses the forms that take an error_code, so an unreadable directory ends the loop instead
        // of throwing.
        for (fs::directory_iterator it("/sys/class/net", ec), end; !ec && it != end; it.increment(ec)) {
            if (!fs::exists(it->path() / "device")) continue;
            std::ifstream in(it->path() / "address");
            std::string text;
            in >> text;
            auto current = HardwareInfo::parseMacAddress(text);
            // Once true it stays true: one matching interface is enough, whatever the later ones
            // hold.
            found = found || current == mac;
        }
        if (!found) {
            // A burnt-in address that differs from the current one: iproute2 shows it as "permaddr".
            char text[18];
            // Six octets of two digits, five colons and the terminator take 12 + 5 + 1 = 18 bytes,
            // which exactly fills text. The digits are in lower case, as ip prints them.
            std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", (*mac)[0], (*mac)[1], (*mac)[2],
                          (*mac)[3], (*mac)[4], (*mac)[5]);
            std::string links;
            if (FILE* p = ::popen("ip -o link show 2>/dev/null", "r")) {
                char buffer[4096];
                // The output may be longer than one buffer, so it is gathered piece by piece until
                // fread returns 0.
                while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p))
                    links.append(buffer, n);
                ::pclose(p);
            }
            found = links.find(std::string("permaddr ") + text) != std::string::npos;
        }
        EXPECT_TRUE(found);
    }

    auto release = info.operatingSystemRelease();
    // A name is required on every system, while a pretty name is required only where
    // /etc/os-release exists.
    EXPECT_FALSE(release.name.empty());
    if (fs::exists("/etc/os-release")) {
        EXPECT_NE(release.prettyName, "");
    }
}
