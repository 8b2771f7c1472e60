// tarnwick-facts as a person runs it, over a fixture tree: what it says is this machine's own, not a Mac's.

#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

// Returns the output and hands the status back through the pointer, so a call can stand directly
// inside the JSON parse.
std::string run(const std::string& arguments, int* status) {
    const auto r = tw::test::runProgram(std::string(TARNWICK_FACTS) + " " + arguments);
    *status = r.status;
    return r.output;
}

} // namespace

TEST(TarnwickFacts, ReportsTheOperatingSystemMakerAndModelOfTheTree) {
    tw::test::TempDir root("tw-facts");
    root.write("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                                 "VERSION_ID=\"12\"\n");
    // The files end with a newline, as the kernel's own do, and the expected values below have
    // none.
    root.write("sys/class/dmi/id/sys_vendor", "LENOVO\n");
    root.write("sys/class/dmi/id/product_name", "ThinkCentre M70q\n");

    int status = -1;
    // With exceptions turned off, output that is not JSON becomes a discarded value, which the
    // is_object check below catches.
    const auto out = nlohmann::json::parse(run("--root " + root.path().string(), &status), nullptr, false);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(out.is_object()) << out;
    const auto& report = out["report"];
    EXPECT_EQ(report["systemos"], "Debian GNU/Linux 12");
    EXPECT_EQ(report["systemver"], "12");
    EXPECT_EQ(report["vendor"], "LENOVO");
    EXPECT_EQ(report["product"], "ThinkCentre M70q");
    EXPECT_EQ(report["productid"], "ThinkCentre M70q");
    // The tree holds nothing about processors, so only the type of the value is checked, not a
    // number.
    EXPECT_TRUE(report["processors"].is_number_integer());
    EXPECT_EQ(out["operatingSystem"]["name"], "Debian GNU/Linux");

    run("--no-such-option", &status);
    EXPECT_NE(status, 0) << "an unknown option is refused";
}
