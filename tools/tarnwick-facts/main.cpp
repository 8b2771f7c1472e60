// tarnwick-facts: prints this machine's device identity and hardware facts as the device report sends them.
//
//   tarnwick-facts [--root DIR]
//
// --root reads /sys, /proc and /etc below DIR instead of the running system (a fixture tree); memory and
// processor count always come from the running system.

#include "platform/hardware/HardwareInfo.h"
#include "shared/FormatData.h"
#include "shared/MacDeviceHardware.h"
#include "shared/SerialNumber.h"
#include "shared/SystemModel.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

using namespace tw;

namespace {

// Gathers the facts from one HardwareInfo, directly and through the two models built on it, and
// prints them as a single JSON object. The arguments are read first, because --root has to be
// known before HardwareInfo is built. The output keeps the device report, the hardware facts, the
// inputs to the identity and the operating system apart, so that a wrong device id can be traced
// to its source.
constexpr const char* kUsage = "usage: tarnwick-facts [--root DIR]\n";

// A command line it cannot follow: the mistake first, then how it is used.
int refuse(const std::string& message) {
    // Goes to standard error, so that a script reading the JSON from standard output gets none of
    // it.
    std::fprintf(stderr, "tarnwick-facts: %s\n%s", message.c_str(), kUsage);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    platform::HardwareInfo::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Arguments are taken from left to right, so a mistake before --help is refused and one
        // after it is not seen.
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            std::fputs("Prints this machine's device identity and hardware facts as the device report sends them.\n"
                       "  --root DIR  read /sys, /proc and /etc below DIR (a fixture tree) instead of the running\n"
                       "              system's\n",
                       stdout);
            return 0;
        }
        if (arg == "--root") {
            // Checked before ++i steps to the value: for a lone --root, i is 1 and argc is 2, so
            // it is refused.
            if (i + 1 >= argc) return refuse("--root needs a directory");
            const std::string root = argv[++i];
            std::error_code ec;
            // With the error code the test does not throw; a path that cannot be examined counts
            // as no directory. If --root is repeated, the last one is used.
            if (!std::filesystem::is_directory(root, ec)) return refuse("--root " + root + ": no such directory");
            options.root = root;
        } else {
            return refuse("unknown argument " + arg);
        }
    }
    const platform::HardwareInfo hardware(options);
    const SystemModel model(hardware);
    const MacDeviceHardware device(hardware);

    // This path is asked for without the options, so --root is not passed on to it.
    const auto identityFile = SerialNumber::identityFilePath();
    const auto serial = hardware.platformSerial();
    // Read before deviceSerial() is called below, so it shows the file as it was found.
    const auto stored = SerialNumber::readIdentityFile(identityFile);
    const auto mac = hardware.primaryEthernetAddress();
    const auto machine = hardware.machineId();
    // The first value present names the source: with no serial but both a stored identity and an
    // ethernet address, it is "identity file". This choice is made apart from deviceSerial(), so
    // the two agree only while both keep the same order.
    const char* source = serial    ? "serial"
                         : stored  ? "identity file"
                         : mac     ? "ethernet address"
                         : machine ? "machine id"
                                   : "none";

    // A missing model identifier becomes an empty string and a missing model name "Unknown", so
    // both keys hold text.
    nlohmann::json report = {
        {"name", hardware.hostName()},
        {"processors", hardware.processorCount()},
        {"memory", FormatData::bytesDecimal(hardware.physicalMemory())},
        {"systemid", 1},
        {"systemver", model.operatingSystemVersion()},
        {"systemos", model.operatingSystemDescription()},
        {"productid", model.modelIdentifier().value_or("")},
        {"product", model.modelName().value_or("Unknown")},
        {"deviceid", SerialNumber::deviceSerial(hardware, identityFile)},
        {"architecture", model.machineArchitecture()},
        {"vendor", model.vendor()},
        {"server", 0},
        {"cpu", model.sysctlString("machdep.cpu.brand_string")},
    };
    // "cpu" here comes from MacDeviceHardware, while the one in the report comes from
    // sysctlString(); the two can differ.
    nlohmann::json facts = {
        {"modelName", device.modelName()},
        {"processorName", device.processorName()},
        {"cpu", device.cpu()},
        {"gpu", device.gpu()},
        {"neuralEngine", device.neuralEngine()},
        {"modelIdentifier", device.modelIdentifier()},
        {"processorCount", device.processorCount()},
        {"ram", device.ram()},
        {"ramString", device.ramString()},
    };
    const auto release = hardware.operatingSystemRelease();
    // A missing value is written as null, which keeps it apart from an empty text. The ethernet
    // address and machine id are shown in the form SerialNumber derives from them, not as read.
    nlohmann::json identity = {
        {"source", source},
        {"serial", serial ? nlohmann::json(*serial) : nlohmann::json()},
        {"ethernetAddress", mac ? nlohmann::json(SerialNumber::macIdentity(*mac)) : nlohmann::json()},
        {"machineIdentity", machine ? nlohmann::json(SerialNumber::machineIdentity(*machine)) : nlohmann::json()},
        {"identityFile", identityFile.string()},
        {"storedIdentity", stored ? nlohmann::json(*stored) : nlohmann::json()},
    };
    nlohmann::json out = {
        {"report", report},
        {"hardware", facts},
        {"identity", identity},
        {"operatingSystem",
         {{"name", release.name}, {"prettyName", release.prettyName}, {"versionId", release.versionId}}},
    };
    auto text = FormatData::ArrayToJSONString(out);
    // If the JSON cannot be made into text, nothing is printed and the status is 1, apart from the
    // 2 of a refused command line.
    if (!text) return 1;
    std::cout << *text << "\n";
    return 0;
}
