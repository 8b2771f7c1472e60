/*
 * Checks how a machine is named and described from its model identifier, processor brand text,
 * core count and firmware files. The lookup tables are tested directly through static calls. The
 * other tests fill a HardwareFixture, take its info() and hand that to MacDeviceHardware or
 * SystemModel, so what the fixture holds must be set before info() is called. The two classes
 * differ on missing data: MacDeviceHardware answers with the text "Unknown", while SystemModel
 * leaves an absent model empty. One block reads the running machine instead and compares it with
 * what the platform layer reports.
 */
#include "shared/MacDeviceHardware.h"
#include "shared/SystemModel.h"

#include "tests/platform/hardware/HardwareFixture.h"

#include <gtest/gtest.h>


using namespace tw;
using tw::testing::HardwareFixture;

TEST(MacModelTable, IndexAndNames) {
    EXPECT_EQ(MacDeviceHardware::modelIndex("Mac15,12"), 0);
    // Index 93 is still a real row, while 94 is the answer for any identifier that is not found,
    // so adding or removing a row shifts the expected numbers here.
    EXPECT_EQ(MacDeviceHardware::modelIndex("Mac13,2"), 93);
    EXPECT_EQ(MacDeviceHardware::modelIndex("Mac15,8"), 19); // written with a comma, as the platform does
    EXPECT_EQ(MacDeviceHardware::modelIndex("Mac15_8"), 94);
    EXPECT_EQ(MacDeviceHardware::modelIndex("macbookair10,1"), 94); // case-sensitive
    EXPECT_EQ(MacDeviceHardware::modelIndex(""), 94);
    // The not-found index can go straight into marketingName, which gives an empty name for it and
    // for a negative index instead of reading outside the table.
    EXPECT_EQ(MacDeviceHardware::marketingName(94), "");
    EXPECT_EQ(MacDeviceHardware::marketingName(-1), "");

    struct Case {
        const char* identifier;
        const char* name;
    };
    // An identifier shared by two models has both in a single name, joined by " / ", and the
    // second half leaves out the product name.
    Case cases[] = {
        {"Mac15,12", "MacBook Air (13-inch, M3, 2024)"},
        {"MacBookAir10,1", "MacBook Air (M1, 2020)"},
        {"Mac14,8", "Mac Pro (2023)"},
        {"Mac14,13", "Mac Studio (2023)"},
        {"Mac13,2", "Mac Studio (2022)"},
        {"MacBookPro16,1", "MacBook Pro (16-inch, 2019)"},
        {"iMac13,1", "iMac (21.5-inch, Late 2012)"},
        {"Mac16,1", "MacBook Pro (14-inch, 2024)"},
        {"Mac16,6", "MacBook Pro (14-inch, 2024)"},
        {"Mac16,8", "MacBook Pro (14-inch, 2024)"},
        {"MacBookPro16,2", "MacBook Pro (13-inch, 2020, Four Thunderbolt 3 ports)"},
        {"Macmini9,1", "Mac mini (M1, 2020)"},
        {"MacBookAir7,2", "MacBook Air (13-inch, 2017) / (13-inch, Early 2015)"},
        {"MacBookAir6,2", "MacBook Air (13-inch, Early 2014) / (13-inch, Mid 2013)"},
        {"MacBookAir6,1", "MacBook Air (11-inch, Early 2014) / (11-inch, Mid 2013)"},
        {"MacBookPro15,1", "MacBook Pro (15-inch, 2019) / (15-inch, 2018)"},
        {"MacBookPro15,2",
         "MacBook Pro (13-inch, 2019, Four Thunderbolt 3 ports) / (13-inch, 2018, Four Thunderbolt 3 ports)"},
        {"MacBookPro11,3", "MacBook Pro (Retina, 15-inch, Mid 2014) / (Retina, 15-inch, Late 2013)"},
        {"MacBookPro11,2", "MacBook Pro (Retina, 15-inch, Mid 2014) / (Retina, 15-inch, Late 2013)"},
        {"MacBookPro11,1", "MacBook Pro (Retina, 13-inch, Mid 2014) / (Retina, 13-inch, Late 2013)"},
        {"iMac15,1", "iMac (Retina 5K, 27-inch, Mid 2015) / (Retina 5K, 27-inch, Late 2014)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MacDeviceHardware::marketingName(MacDeviceHardware::modelIndex(c.identifier)), c.name)
            << c.identifier;
    }
    // Every row is named.
    for (int i = 0; i < MacDeviceHardware::kModelCount; ++i) {
        // The not-found index 94 has an empty name, so kModelCount must not reach past it.
        EXPECT_FALSE(MacDeviceHardware::marketingName(i).empty()) << i;
    }
}

TEST(MacDeviceHardware, ModelNameResolvesSharedIdentifiersByBrand) {
    struct Case {
        const char* model;
        const char* brand; // nullptr: no brand text
        const char* want;
    };
    // The processor decides between models that share an identifier: for MacBookPro15,1 an
    // i9-8950HK means 2018 and an i9-9980HK means 2019. With missing or unrecognised brand text
    // one model is still chosen, as for MacBookAir6,1 and iMac15,1, and the joined name is not
    // returned. MacBookPro16,1 has a single name and needs no choice. A board name outside the
    // table gives "Unknown" even with an Intel brand.
    Case cases[] = {
        {"MacBookAir7,2", "Intel(R) Core(TM) i5-5350U CPU @ 1.80GHz", "MacBook Air (13-inch, 2017)"},
        {"MacBookAir7,2", "Intel(R) Core(TM) i5-5250U CPU @ 1.60GHz", "MacBook Air (13-inch, Early 2015)"},
        {"MacBookAir7,2", "Intel(R) Core(TM) i7-5650U CPU @ 2.20GHz", "MacBook Air (13-inch, Early 2017)"},
        {"MacBookAir6,2", "Intel(R) Core(TM) i5-4250U CPU @ 1.30GHz", "MacBook Air (13-inch, Mid 2013)"},
        {"MacBookAir6,1", "Intel(R) Core(TM) i5-4260U CPU @ 1.40GHz", "MacBook Air (11-inch, Early 2014)"},
        {"MacBookAir6,1", nullptr, "MacBook Air (11-inch, Early 2014)"},
        {"MacBookPro15,1", "Intel(R) Core(TM) i9-8950HK CPU @ 2.90GHz", "MacBook Pro (15-inch, 2018)"},
        {"MacBookPro15,1", "Intel(R) Core(TM) i9-9980HK CPU @ 2.40GHz", "MacBook Pro (15-inch, 2019)"},
        {"MacBookPro15,2", "Intel(R) Core(TM) i7-8559U CPU @ 2.70GHz",
         "MacBook Pro (13-inch, 2018, Four Thunderbolt 3 ports)"},
        {"MacBookPro11,2", "Intel(R) Core(TM) i7-4850HQ CPU @ 2.30GHz", "MacBook Pro (Retina, 15-inch, Late 2013)"},
        {"MacBookPro11,3", "Intel(R) Core(TM) i7-4980HQ CPU @ 2.80GHz", "MacBook Pro (Retina, 15-inch, Mid 2014)"},
        {"MacBookPro11,1", "Intel(R) Core(TM) i5-4258U CPU @ 2.40GHz", "MacBook Pro (Retina, 13-inch, Late 2013)"},
        {"iMac15,1", "Intel(R) Core(TM) i7-4790K CPU @ 4.00GHz", "iMac (Retina 5K, 27-inch, Late 2014)"},
        {"iMac15,1", "something else", "iMac (Retina 5K, 27-inch, Mid 2015)"},
        {"MacBookPro16,1", "Intel(R) Core(TM) i9-9880H CPU @ 2.30GHz", "MacBook Pro (16-inch, 2019)"},
        {"Z390 AORUS PRO", "Intel(R) Core(TM) i9-9900K CPU @ 3.60GHz", "Unknown"},
    };
    for (const auto& c : cases) {
        HardwareFixture f;
        f.setProductName(c.model);
        // A null brand leaves the fixture's brand unset, which exercises the fallback choice.
        if (c.brand) f.setBrand(c.brand);
        auto info = f.info();
        EXPECT_EQ(MacDeviceHardware(info).modelName(), c.want) << c.model << " / " << (c.brand ? c.brand : "-");
    }
    // An untouched fixture has no product name at all, which must end in the same "Unknown" as an
    // unlisted one.
    HardwareFixture none;
    auto info = none.info();
    EXPECT_EQ(MacDeviceHardware(info).modelName(), "Unknown");
}

TEST(MacDeviceHardware, ProcessorClockCoresAndNeuralEngine) {
    struct Case {
        const char* model; // nullptr: no model
        const char* brand; // nullptr: no brand text
        int cores;         // 0: no topology
        const char* processorName;
        const char* cpu;
        const char* neuralEngine;
    };
    // The processor name is the brand text without "(R)", "(TM)", "CPU" and the clock. The cpu
    // text joins clock and core count, and becomes "Unknown" as a whole when either is missing.
    // Intel clocks keep the digits of the brand text, as in "3.20GHz", whereas "Apple M1" carries
    // none and its 3.2GHz has to come from elsewhere. For the neural engine, "None" is the answer
    // for the Intel Macs and "Unknown" for a machine that is not a Mac.
    Case cases[] = {
        {"MacBookPro11,3", "Intel(R) Core(TM) i7-4770HQ CPU @ 2.20GHz", 4, "Intel Core i7-4770HQ", "2.20GHz 4-core",
         "None"},
        {"iMac21,1", "Apple M1", 8, "Apple M1", "3.2GHz 8-core", "16-core"},
        {"Mac15,12", "Apple M3", 8, "Apple M3", "4.05GHz 8-core", "16-core"},
        {"Mac14,8", "Apple M2 Ultra", 24, "Apple M2 Ultra", "3.49GHz 24-core", "32-core"},
        {"Mac16,1", "Apple M4", 10, "Apple M4", "Unknown", "16-core"}, // no clock in the brand text
        {"Mac14,3", "Apple M2", 8, "Apple M2", "3.49GHz 8-core", "None"},
        {"iMac21,1", "Apple M1", 0, "Apple M1", "Unknown", "16-core"}, // cores unreadable
        {"MacPro7,1", "Intel(R) Xeon(R) W-3245 CPU @ 3.20GHz", 16, "Intel Xeon W-3245", "3.20GHz 16-core", "None"},
        {"ThinkPad", "AMD Ryzen 7 PRO 4750U with Radeon Graphics", 8, "AMD Ryzen 7 PRO 4750U with Radeon Graphics",
         "Unknown", "Unknown"},
        {nullptr, nullptr, 4, "Unknown", "Unknown", "Unknown"},
    };
    for (const auto& c : cases) {
        HardwareFixture f;
        if (c.model) f.setProductName(c.model);
        if (c.brand) f.setBrand(c.brand);
        f.setCores(c.cores);
        auto info = f.info();
        MacDeviceHardware hw(info);
        // A std::string must not be built from a null pointer, so the row without a model gets a
        // printable label.
        std::string name = c.model ? c.model : "(none)";
        EXPECT_EQ(hw.processorName(), c.processorName) << name;
        EXPECT_EQ(hw.cpu(), c.cpu) << name;
        EXPECT_EQ(hw.neuralEngine(), c.neuralEngine) << name;
        EXPECT_EQ(hw.modelIdentifier(), c.model ? c.model : "Unknown") << name;
    }
}

TEST(MacDeviceHardware, GpuAndMemory) {
    HardwareFixture f;
    // In pci.ids a vendor starts its line and its devices follow, indented by a tab. The tab ties
    // 3e9b to vendor 8086.
    f.write("/usr/share/misc/pci.ids", "8086  Intel(R) Corporation\n\t3e9b  UHD Graphics(TM) 630\n");
    // Class 0x030000 marks a VGA display controller. The expected text joins the vendor and device
    // names with the trademark signs removed.
    f.addPciDevice("0000:00:02.0", "0x8086", "0x3e9b", "0x030000");
    auto info = f.info();
    EXPECT_EQ(MacDeviceHardware(info).gpu(), "Intel Corporation UHD Graphics 630");
    HardwareFixture none;
    auto noneInfo = none.info();
    EXPECT_EQ(MacDeviceHardware(noneInfo).gpu(), "Unknown");

    struct Case {
        std::uint64_t bytes;
        const char* want;
    };
    // Units are powers of 1024 and the precision grows with the unit: 1536 bytes is 1.5 KB but
    // shows as "2 KB", 1572864 bytes shows as "1.5 MB", and 25274527744 bytes is about 23.539 GB
    // and shows as "23.54 GB". Rounding can also move a value up a unit: one byte short of 1 GB
    // reads "1 GB", not "1024 MB".
    Case cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {512, "512 bytes"},
        {1536, "2 KB"},
        {1572864, "1.5 MB"},
        {17179869184ull, "16 GB"},
        {25274527744ull, "23.54 GB"},
        {8ull << 30, "8 GB"},
        {(1ull << 30) - 1, "1 GB"},
        {1ull << 40, "1 TB"},
        {UINT64_MAX, "16 EB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MacDeviceHardware::memoryCountString(c.bytes), c.want) << c.bytes;

    // These values depend on the machine running the test, so they are compared with the platform
    // layer or checked for form, not against fixed numbers.
    const MacDeviceHardware& live = MacDeviceHardware::deviceHardware();
    EXPECT_EQ(live.ram(), platform::HardwareInfo::system().physicalMemory());
    // Unlike memoryCountString, which gives "16 GB", ramString has no space.
    EXPECT_EQ(live.ramString().find(' '), std::string::npos);
    EXPECT_GE(live.processorCount(), 1);
}

TEST(SystemModel, ModelNameByArchitectureAndVersionText) {
    HardwareFixture f;
    f.setProductName("MacBookPro11,1");
    f.setBrand("Intel(R) Core(TM) i7-4578U CPU @ 3.00GHz");
    // Device tree strings end in a NUL byte, which has to be appended explicitly because building
    // a string from a literal stops before it. Both the newline and the NUL must be gone from the
    // model name.
    f.write("/proc/device-tree/model", std::string("Apple MacBook Air (M1, 2020)\n") + '\0');
    // One fixture serves both architectures: x86_64 resolves the product name and brand through
    // the Mac table, arm64 takes the device tree's model text.
    auto intel = f.info("x86_64");
    auto arm = f.info("arm64");
    EXPECT_EQ(SystemModel(intel).modelName(), "MacBook Pro (Retina, 13-inch, Mid 2014)");
    EXPECT_EQ(SystemModel(arm).modelName(), "Apple MacBook Air (M1, 2020)");
    EXPECT_EQ(SystemModel(intel).modelIdentifier(), "MacBookPro11,1");
    EXPECT_EQ(SystemModel(intel).machineArchitecture(), "x86_64");
    EXPECT_EQ(SystemModel(intel).sysctlString("machdep.cpu.brand_string"), "Intel(R) Core(TM) i7-4578U CPU @ 3.00GHz");
    // An unknown sysctl name gives an empty string, not an error.
    EXPECT_EQ(SystemModel(intel).sysctlString("no.such.name"), "");

    // Any other machine is named, and its maker and system given, as its firmware and os-release say.
    HardwareFixture pc;
    pc.setProductName("OptiPlex 7090");
    pc.write("/sys/class/dmi/id/sys_vendor", "Dell Inc.\n");
    // The description is built from NAME and VERSION_ID. PRETTY_NAME differs on purpose, so using
    // it would show up as "Ubuntu 22.04.4 LTS".
    pc.write("/etc/os-release", "PRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n");
    auto pcInfo = pc.info("x86_64");
    const SystemModel pcModel(pcInfo);
    EXPECT_EQ(pcModel.modelName(), "OptiPlex 7090");
    EXPECT_EQ(pcModel.modelIdentifier(), "OptiPlex 7090");
    EXPECT_EQ(pcModel.vendor(), "Dell Inc.");
    EXPECT_EQ(pcModel.operatingSystemName(), "Ubuntu");
    EXPECT_EQ(pcModel.operatingSystemVersion(), "22.04") << "as written, not 22.4";
    EXPECT_EQ(pcModel.operatingSystemDescription(), "Ubuntu 22.04");

    // Nothing to say: no model, an unknown maker, a system without a version (a rolling release).
    HardwareFixture bare;
    // This is filler text that firmware carries when no maker was entered, so it must not be
    // reported as a vendor.
    bare.write("/sys/class/dmi/id/sys_vendor", "To Be Filled By O.E.M.\n");
    bare.write("/etc/os-release", "NAME=\"Debian GNU/Linux\"\n");
    auto bareInfo = bare.info("aarch64");
    const SystemModel bareModel(bareInfo);
    EXPECT_EQ(bareModel.modelName(), std::nullopt);
    EXPECT_EQ(bareModel.modelIdentifier(), std::nullopt);
    EXPECT_EQ(bareModel.vendor(), "Unknown");
    // Without a version the description is the bare name, with no trailing space.
    EXPECT_EQ(bareModel.operatingSystemDescription(), "Debian GNU/Linux");
    EXPECT_EQ(bareModel.operatingSystemVersion(), "");

    // A zero patch number is dropped but a zero minor number is kept, so 14, 0, 0 gives "14.0" and
    // not "14" or "14.0.0".
    EXPECT_EQ(osVersionString(14, 0, 0), "macOS 14.0");
    EXPECT_EQ(osVersionString(14, 2, 1), "macOS 14.2.1");
    EXPECT_EQ(osVersionString(platform::OperatingSystemVersion{15, 1, 1}), "macOS 15.1.1");
    EXPECT_EQ(osVersionString(12, 0, 0), "macOS 12.0");
}
