/*
 * Checks which identity a program reports for its machine and how one program passes it to another
 * through a file. Separate HardwareFixture trees play the machines and programs, and their info()
 * feeds the SerialNumber calls. The order of preference fixed here is the program's own serial,
 * then the published file, then the Ethernet address, then a value derived from the machine id.
 * The file counts only after publishDeviceIdentity has written it; before that a program falls
 * back to what it can see itself.
 */
#include "shared/SerialNumber.h"

#include "platform/defaults/DefaultsSuite.h"
#include "tests/platform/hardware/HardwareFixture.h"
#include "tests/support/Files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

using namespace tw;
using tw::test::readFile;
using tw::testing::HardwareFixture;
namespace fs = std::filesystem;

namespace {

} // namespace

TEST(SerialNumber, IdentityFromSerialOrEthernetAddressOrMachineId) {
    const std::string machine = "3d1219c7c4c5404aaa1f6d2a48adfda4";
    const std::string fromMachine = SerialNumber::machineIdentity(machine);
    struct Case {
        const char* name;
        const char* serial;    // nullptr: no DMI file
        const char* address;   // nullptr: no Ethernet interface
        const char* machineId; // nullptr: no /etc/machine-id
        std::string want;
    };
    // Placeholder texts such as "To Be Filled By O.E.M." count as no serial, so the next source is
    // asked. An address loses its colons and is lower-cased: A1:B2:C3:D4:E5:F6 becomes
    // a1b2c3d4e5f6. The three-byte address is refused, and as that row has no machine id either,
    // the result is empty.
    Case cases[] = {
        {"serial present", "C02XL0GZJGH5", "a1:b2:c3:d4:e5:f6", machine.c_str(), "C02XL0GZJGH5"},
        {"placeholder serial", "To Be Filled By O.E.M.", "A1:B2:C3:D4:E5:F6", machine.c_str(), "a1b2c3d4e5f6"},
        {"Ethernet only", nullptr, "a1:b2:c3:d4:e5:f6", nullptr, "a1b2c3d4e5f6"},
        {"machine id only (no interface backed by a device in sight)", nullptr, nullptr, machine.c_str(), fromMachine},
        {"machine id with its newline", nullptr, nullptr, "3d1219c7c4c5404aaa1f6d2a48adfda4\n", fromMachine},
        {"uninitialised machine id", nullptr, nullptr, "uninitialized\n", ""},
        {"zero machine id", nullptr, nullptr, "00000000000000000000000000000000", ""},
        {"none of them", nullptr, nullptr, nullptr, ""},
        {"short address refused", "Default string", "02:fc:00", nullptr, ""},
    };
    // The derived value has the shape of an Ethernet address without colons: twelve lower-case hex
    // digits, which must differ from the first twelve of the machine id.
    EXPECT_EQ(fromMachine.size(), 12u);
    EXPECT_EQ(fromMachine.find_first_not_of("0123456789abcdef"), std::string::npos) << fromMachine;
    EXPECT_EQ(fromMachine.find(machine.substr(0, 12)), std::string::npos) << "the machine id itself is not sent";
    for (const auto& c : cases) {
        // A new fixture for each row, so that a file written for one row cannot supply the
        // identity of the next.
        HardwareFixture f;
        if (c.serial) f.setSerial(c.serial);
        if (c.address) f.addInterface("enp0s3", 2, c.address);
        if (c.machineId) f.write("/etc/machine-id", c.machineId);
        auto info = f.info();
        EXPECT_EQ(SerialNumber::hardwareIdentity(info), c.want) << c.name;
        // Nothing is published at this path, so deviceSerial must agree with hardwareIdentity.
        EXPECT_EQ(SerialNumber::deviceSerial(info, f.path("/nowhere/deviceid")), c.want) << c.name;
    }
}

TEST(SerialNumber, ContainerFileLiesInTheExtensionsContainer) {
    // The variable set below belongs to the whole process, so it has to be removed again before
    // the test ends.
    HardwareFixture container;
    ::setenv(platform::kContainerRootEnv, container.root().c_str(), 1);
    EXPECT_EQ(SerialNumber::identityFilePath(),
              platform::containerDirectory("Q3VN8KT2XW.com.tarnwick.macos.agent", platform::ContainerRole::extension) /
                  "deviceid");
    // Two steps up from the deviceid file lead past the container's own directory to the one of
    // the extension role, directly under the overridden root.
    EXPECT_EQ(SerialNumber::identityFilePath().parent_path().parent_path(), container.root() / "extension");
    ::unsetenv(platform::kContainerRootEnv);
}

// The extension (root) reads the serial and publishes it; the app, which cannot read the serial, takes
// the published identity instead of its own Ethernet address, so both send the same deviceid.
TEST(SerialNumber, ProgramsThatCannotReadTheSerialTakeThePublishedIdentity) {
    // The two views share one Ethernet address and differ only in the serial, so the result shows
    // which source was used.
    HardwareFixture extensionView, appView, container;
    extensionView.setSerial("C02XL0GZJGH5");
    extensionView.addInterface("eth0", 2, "a1:b2:c3:d4:e5:f6");
    appView.addInterface("eth0", 2, "a1:b2:c3:d4:e5:f6");
    auto extensionInfo = extensionView.info();
    auto appInfo = appView.info();
    fs::path file = container.path("/var/lib/Q3VN8KT2XW.com.tarnwick.macos.agent/deviceid");

    EXPECT_EQ(SerialNumber::deviceSerial(appInfo, file), "a1b2c3d4e5f6"); // nothing published yet

    ASSERT_TRUE(SerialNumber::publishDeviceIdentity(extensionInfo, file));
    EXPECT_EQ(readFile(file), "C02XL0GZJGH5\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Other users must be able to read the file and, as checked next, to pass through its
    // directory; otherwise a program without root rights could not open it.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & (S_IXGRP | S_IXOTH), static_cast<mode_t>(S_IXGRP | S_IXOTH));

    EXPECT_EQ(SerialNumber::deviceSerial(appInfo, file), "C02XL0GZJGH5");
    EXPECT_EQ(SerialNumber::deviceSerial(extensionInfo, file), "C02XL0GZJGH5");

    // The program's own serial wins over the file.
    HardwareFixture other;
    other.setSerial("OTHER1");
    auto otherInfo = other.info();
    EXPECT_EQ(SerialNumber::deviceSerial(otherInfo, file), "OTHER1");

    // Without any identity the extension removes what an earlier start left.
    HardwareFixture bare;
    auto bareInfo = bare.info();
    // Having nothing to publish still counts as success: the call returns true, the file is gone,
    // and the app is back at its own address.
    ASSERT_TRUE(SerialNumber::publishDeviceIdentity(bareInfo, file));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(SerialNumber::deviceSerial(appInfo, file), "a1b2c3d4e5f6");
}

TEST(SerialNumber, MalformedIdentityFilesAreIgnored) {
    HardwareFixture f;
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> want;
    };
    // Blanks and line feeds around the text are trimmed; what remains must be a single, non-empty
    // ASCII line without control bytes and of limited length. The row with the NUL gives its
    // length of 5 explicitly, because a plain literal would end at the NUL and leave the valid
    // text "AB".
    Case cases[] = {
        {"plain", "C02XL0GZJGH5\n", "C02XL0GZJGH5"},
        {"blanks around", "  a1b2c3d4e5f6 \n\n", "a1b2c3d4e5f6"},
        {"empty", "", std::nullopt},
        {"only a newline", "\n", std::nullopt},
        {"two lines", "A\nB\n", std::nullopt},
        {"control bytes", std::string("AB\0CD", 5), std::nullopt},
        {"not ASCII", "S\xc3\xa9rie\n", std::nullopt},
        {"too long", std::string(300, 'A'), std::nullopt},
    };
    fs::path file = f.path("/deviceid");
    for (const auto& c : cases) {
        f.write("/deviceid", c.content);
        EXPECT_EQ(SerialNumber::readIdentityFile(file), c.want) << c.name;
    }
    EXPECT_EQ(SerialNumber::readIdentityFile(f.path("/missing")), std::nullopt);
}

// A real unprivileged process cannot read a root-only serial file and falls back to the published identity.
TEST(SerialNumber, UnprivilegedProcessUsesThePublishedIdentity) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a root-only serial file and drop privileges";
    HardwareFixture machine;
    machine.setSerial("C02XL0GZJGH5");
    machine.addInterface("eth0", 2, "a1:b2:c3:d4:e5:f6");
    ::chmod(machine.path("/sys/class/dmi/id/product_serial").c_str(), 0400);
    auto info = machine.info();
    fs::path file = machine.path("/var/lib/group/deviceid");
    ASSERT_TRUE(SerialNumber::publishDeviceIdentity(info, file));
    // Every directory on the way must be reachable by the unprivileged user.
    for (fs::path p = file.parent_path(); p != machine.root().parent_path(); p = p.parent_path()) {
        ::chmod(p.c_str(), 0755);
    }

    // Runs deviceSerial in a forked child under the given user id and returns what the child wrote
    // to the pipe. The child leaves through _exit, so it neither goes on with the test run nor
    // runs the exit handlers inherited from the parent. Exit status 3 means that giving up root
    // failed.
    auto identityAs = [&](uid_t uid, const fs::path& identityFile) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            // The group goes first: once setuid has given up root, setgid to another group would
            // no longer be permitted.
            if (::setgid(65534) != 0 || ::setuid(uid) != 0) ::_exit(3);
            std::string id = SerialNumber::deviceSerial(info, identityFile);
            [[maybe_unused]] ssize_t n = ::write(fds[1], id.data(), id.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        // The parent has closed its own copy of the write end by now; with that copy open, read
        // would never report the end of the data and the loop would hang.
        std::string out;
        char buffer[256];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<std::size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return out;
    };
    EXPECT_EQ(identityAs(65534, file), "C02XL0GZJGH5");
    EXPECT_EQ(identityAs(65534, machine.path("/nowhere")), "a1b2c3d4e5f6"); // before the extension ran
}
