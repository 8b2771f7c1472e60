// The packer as people and the demo use it: its files must read back through the daemon's own reader.

#include "com_tarnwick_macos_agent_filter/services/Decrypt.h"
#include "shared/ParseAllow.h"
#include "shared/ParseBlocks.h"
#include "shared/ParseFilters.h"
#include "tests/shared/RulesFixtures.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

using namespace tw;
namespace fs = std::filesystem;

using tw::test::readFile;
using tw::test::TempDir;

namespace {

// What one call of the packer gave back: the exit code, or -1 when no pipe could be opened or the
// program did not exit normally.
struct Run {
    int status;
    std::string output; // stdout and stderr together
};

// Runs the packer through the shell and waits for its end. The arguments go into the command line
// unquoted, so callers pass words that the shell leaves as they are. Redirecting standard error
// lets one read loop collect both streams.
Run rulesPack(const std::string& arguments) {
    std::string command = std::string(RULES_PACK) + " " + arguments + " 2>&1";
    Run run{-1, {}};
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return run;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0)
        run.output.append(buffer, n);
    // The stream is released first because the deleter is pclose as well: closing it here gives
    // the wait status, and a second close by the pointer must not follow.
    int raw = ::pclose(pipe.release());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

// Makes the root object the parser's delegate, so the parsed rules land in the object the caller
// passes, and returns whether the parse succeeded.
template <typename Root> bool parseInto(Root& root, const std::vector<std::uint8_t>& bytes) {
    XMLParser parser(bytes);
    parser.setDelegate(&root);
    return parser.parse();
}

} // namespace

TEST(RulesPack, SampleRulesRoundTripThroughTheDaemonsReader) {
    TempDir dir;
    for (const char* name : {"tarnwick_filters", "tarnwick_blocks", "tarnwick_allow"}) {
        std::string xmlPath = test::rulesDataPath(std::string(name) + ".xml");
        fs::path amc = dir.path() / (std::string(name) + ".amc");
        auto packed = rulesPack(xmlPath + " " + amc.string());
        ASSERT_EQ(packed.status, 0) << name << ": " << packed.output;

        std::string xml = readFile(xmlPath);
        std::string sealed = readFile(amc);
        // The packed file must not show the XML declaration in plain text.
        EXPECT_EQ(sealed.find("<?xml"), std::string::npos) << name;

        // The daemon's path: decipher with the build's secret, then gunzip.
        auto plain = Decrypt::readRulesFile(amc);
        ASSERT_TRUE(plain) << name;
        EXPECT_EQ(std::string(plain->begin(), plain->end()), xml) << name;

        // All three rounds unpack to the same back.xml, so from the second round on the tool also
        // has to replace an existing file completely.
        auto unpacked = rulesPack("--unpack " + amc.string() + " " + (dir.path() / "back.xml").string());
        ASSERT_EQ(unpacked.status, 0) << unpacked.output;
        EXPECT_EQ(readFile(dir.path() / "back.xml"), xml) << name;
    }

    ParseFilters filters;
    ParseBlocks blocks;
    ParseAllow allow;
    // The results are dereferenced without a check because the loop above has already asserted
    // that each of these files can be read.
    EXPECT_TRUE(parseInto(filters, *Decrypt::readRulesFile(dir.path() / "tarnwick_filters.amc")));
    EXPECT_TRUE(parseInto(blocks, *Decrypt::readRulesFile(dir.path() / "tarnwick_blocks.amc")));
    EXPECT_TRUE(parseInto(allow, *Decrypt::readRulesFile(dir.path() / "tarnwick_allow.amc")));
    // These counts belong to the sample rules: adding or removing a group or an address there
    // means changing them here.
    EXPECT_EQ(filters.groups.size(), 5u);
    EXPECT_EQ(blocks.groups.size(), 3u);
    EXPECT_EQ(allow.ips.size(), 3u);
}

// The secret given when packing is needed again for reading, while the level is not: neither the
// reader nor --unpack is told it.
TEST(RulesPack, AGivenSecretAndLevel) {
    TempDir dir;
    std::string xml = test::rulesDataPath("tarnwick_allow.xml");
    fs::path amc = dir.path() / "allow.amc";
    auto packed = rulesPack("--secret s3cr3t!x --level 1 " + xml + " " + amc.string());
    ASSERT_EQ(packed.status, 0) << packed.output;
    // A different secret of the same length must give no value at all, not a buffer of wrong
    // bytes.
    EXPECT_FALSE(Decrypt::readRulesFile(amc, "tarnwick"));
    auto plain = Decrypt::readRulesFile(amc, "s3cr3t!x");
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), readFile(xml));

    // With "-" as the output the XML goes to standard output. As both streams are collected
    // together, the comparison below also fails if the tool adds any message of its own.
    auto toStdout = rulesPack("--unpack --secret s3cr3t!x " + amc.string() + " -");
    EXPECT_EQ(toStdout.status, 0);
    EXPECT_EQ(toStdout.output, readFile(xml));
}

TEST(RulesPack, BadInputIsRefusedAndNothingIsWritten) {
    TempDir dir;
    fs::path out = dir.path() / "out.amc";
    fs::path garbage = dir.path() / "garbage.amc";
    // The unnamed stream is destroyed at the end of this statement, so the text is on disk before
    // the tool opens the file.
    std::ofstream(garbage) << "not a rules file";
    std::string allow = test::rulesDataPath("tarnwick_allow.xml");

    // One refused command line: a label for failure messages, the arguments, and a fragment that
    // the tool's output must contain.
    struct Case {
        const char* name;
        std::string arguments;
        std::string message;
    };
    Case cases[] = {
        {"broken XML", test::rulesDataPath("fixtures/blocks-truncated.xml") + " " + out.string(),
         "blocks-truncated.xml:9:16: not well-formed XML: no element found"},
        {"missing input", (dir.path() / "none.xml").string() + " " + out.string(), "No such file or directory"},
        {"short secret", "--secret short " + allow + " " + out.string(), "the secret must have 8 characters"},
        {"bad level", "--level 12 " + allow + " " + out.string(), "--level takes -1 to 9"},
        {"not a rules file", "--unpack " + garbage.string() + " " + out.string(), "cannot unpack"},
        {"one file", allow, "usage: rules-pack"},
    };
    // The cases that name an output share one path, and each is checked before the next runs, so a
    // file left behind is reported under the case that wrote it.
    for (const auto& c : cases) {
        auto run = rulesPack(c.arguments);
        EXPECT_NE(run.status, 0) << c.name;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.name << ": " << run.output;
        // The tool's own words only: no log line of the daemon's reader beside them.
        EXPECT_EQ(run.output.find("Agent:"), std::string::npos) << c.name << ": " << run.output;
        EXPECT_FALSE(fs::exists(out)) << c.name;
    }
    // Only the garbage file is left: no temporary files either.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}
