#include "com_tarnwick_macos_agent_filter/services/Decrypt.h"

#include "com_tarnwick_macos_agent_filter/services/RC4Stream.h"
#include "platform/oslog/OSLog.h"
#include "shared/ParseFilters.h"
#include "tests/shared/RulesFixtures.h"

#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace tw;
using Bytes = std::vector<std::uint8_t>;

using tw::test::TempDir;
using tw::test::writeFile;

namespace {

// What the update server publishes: the gzip stream enciphered with the key of the secret.
Bytes seal(const Bytes& zipped, std::string_view secret) {
    std::string key = Decrypt::rulesKey(secret);
    return RC4Stream::cipherArray(RC4Stream::keyInit(bytesOf(key)), zipped);
}

using testsupport::LogCapture;

} // namespace

TEST(Decrypt, KeyIsTheHexMD5OfTheSecret) {
    EXPECT_EQ(Decrypt::rulesKey("tarnwick"), "f1b736610cba519cfcb74a1ab5802728");
    EXPECT_EQ(Decrypt::rulesKey("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Decrypt::rulesKey(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Decrypt::rulesSecret().size(), 8u);
}

TEST(Decrypt, ReadsARulesFileAsTheServerMakesIt) {
    TempDir dir;
    std::string xml = test::readRulesData("tarnwick_filters.xml");
    Bytes plain(xml.begin(), xml.end());
    auto file = dir.path() / "tarnwick_filters.amc";
    writeFile(file, seal(*gzipped(plain, CompressionLevel::bestCompression), Decrypt::rulesSecret()));

    auto read = Decrypt::readRulesFile(file);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, plain);

    ParseFilters root;
    XMLParser parser(*read);
    parser.setDelegate(&root);
    EXPECT_TRUE(parser.parse());
    EXPECT_EQ(root.groups.size(), 5u);
}

TEST(Decrypt, FailuresAreLoggedAndGiveNothing) {
    TempDir dir;
    Bytes plain = {'<', 'a', '/', '>'};
    auto sealedWithOther = dir.path() / "other.amc";
    writeFile(sealedWithOther, seal(*gzipped(plain), "otherkey"));
    auto notEnciphered = dir.path() / "plain.amc";
    writeFile(notEnciphered, *gzipped(plain));
    auto empty = dir.path() / "empty.amc";
    writeFile(empty, Bytes{});

    struct Case {
        const char* name;
        std::filesystem::path file;
        std::string logged;
    };
    Case cases[] = {
        {"missing file", dir.path() / "missing.amc",
         "Agent: Error reading file: The file \"" + (dir.path() / "missing.amc").string() +
             "\" couldn't be read: No such file or directory"},
        {"a directory", dir.path(),
         "Agent: Error reading file: The file \"" + dir.path().string() + "\" couldn't be read: Is a directory"},
        {"other secret", sealedWithOther,
         "Agent: Error reading file: The rules file \"" + sealedWithOther.string() +
             "\" cannot be unpacked (incorrect header check): the rules secret may be wrong, or the file is damaged"},
        {"not enciphered", notEnciphered,
         "Agent: Error reading file: The rules file \"" + notEnciphered.string() +
             "\" cannot be unpacked (incorrect header check): the rules secret may be wrong, or the file is damaged"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_FALSE(Decrypt::readRulesFile(c.file, "tarnwick")) << c.name;
        ASSERT_EQ(log.lines().size(), 1u) << c.name;
        EXPECT_EQ(log.lines()[0].rfind(c.logged, 0), 0u) << c.name << ": " << log.lines()[0];
    }

    // An empty file holds an empty document: nothing to decompress, nothing to complain about.
    auto nothing = Decrypt::readRulesFile(empty, "tarnwick");
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->empty());
}

TEST(Decrypt, ARulesFileThatInflatesBeyondTheLimitIsRefused) {
    TempDir dir;
    Bytes big(4 << 20, 'a');
    auto file = dir.path() / "bomb.amc";
    writeFile(file, seal(*gzipped(big), "tarnwick"));

    LogCapture log;
    EXPECT_FALSE(Decrypt::readRulesFile(file, "tarnwick", 1 << 20));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "Agent: Error reading file: The rules file \"" + file.string() +
                                  "\" cannot be unpacked: Decompressed data exceeds the limit of 1048576 bytes");
    EXPECT_TRUE(Decrypt::readRulesFile(file, "tarnwick", 4 << 20));
}
