/*
 * Feeds documents to XMLParser and checks what its delegates collected. The parseAllow helper runs
 * one document through a ParseAllow and returns the outcome together with the ip texts; the later
 * tests set up parser and delegate themselves, to look at the error position or at the change from
 * one delegate to another.
 */
#include "shared/XMLParser.h"
#include "shared/ParseAllow.h"
#include "shared/ParseGroup.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace tw;
using Strings = std::vector<std::string>;

using tw::test::TempDir;

namespace {

struct AllowResult {
    bool ok;
    Strings ips;
};

// The parser is given only the address of root, so root has to live until parse() returns; the
// texts are copied into the result.
AllowResult parseAllow(const std::string& xml) {
    ParseAllow root;
    XMLParser parser(xml);
    parser.setDelegate(&root);
    bool ok = parser.parse();
    return {ok, root.ips};
}

} // namespace

TEST(XMLParser, NeverReadsOutsideTheDocument) {
    TempDir dir;
    auto secret = dir.write("secret.txt", "SECRET-MARKER");
    auto dtd = dir.write("evil.dtd", "<!ENTITY leak \"SECRET-MARKER\">");
    std::string uri = "file://" + secret.string();
    std::string dtdUri = "file://" + dtd.string();

    // Three ways to point outside: an external entity, a parameter entity whose file declares
    // leak, and an external DTD. The files exist and contain the marker, so a parser that followed
    // the reference would find it.
    const std::string documents[] = {
        "<!DOCTYPE allow [<!ENTITY ext SYSTEM \"" + uri + "\">]><allow><ip>&ext;192.0.2.1/32</ip></allow>",
        "<!DOCTYPE allow [<!ENTITY % p SYSTEM \"" + dtdUri + "\"> %p;]><allow><ip>&leak;</ip></allow>",
        "<!DOCTYPE allow SYSTEM \"" + dtdUri + "\"><allow><ip>&leak;</ip></allow>",
    };
    for (const auto& xml : documents) {
        auto result = parseAllow(xml);
        for (const auto& ip : result.ips)
            EXPECT_EQ(ip.find("SECRET"), std::string::npos) << xml;
    }
    // The first one is well-formed: the external entity is just not expanded.
    auto first = parseAllow(documents[0]);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.ips, Strings{"192.0.2.1/32"});
}

TEST(XMLParser, InternalEntitiesExpandButABombIsStopped) {
    auto small = parseAllow("<!DOCTYPE allow [<!ENTITY net \"192.0.2\">]><allow><ip>&net;.1/32</ip></allow>");
    EXPECT_TRUE(small.ok);
    EXPECT_EQ(small.ips, Strings{"192.0.2.1/32"});

    std::string bomb = "<!DOCTYPE allow [<!ENTITY l0 \"lolololololololololololololololol\">";
    // Every level names the one below ten times, so &l9; stands for 10^9 copies of the l0 text.
    for (int i = 1; i <= 9; ++i) {
        bomb += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k)
            bomb += "&l" + std::to_string(i - 1) + ";";
        bomb += "\">";
    }
    bomb += "]><allow><ip>&l9;</ip></allow>";
    auto start = std::chrono::steady_clock::now();
    auto result = parseAllow(bomb);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.ips.empty());
    // The time limit shows that the parser gives up early instead of first working through the
    // whole expansion.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(XMLParser, ReportsWhereTheDocumentBroke) {
    ParseAllow root;
    XMLParser parser(std::string_view("<allow>\n<ip>192.0.2.1/32</ip>\n<ip>x</IP>\n</allow>"));
    parser.setDelegate(&root);
    EXPECT_FALSE(parser.parse());
    EXPECT_EQ(parser.errorDescription(), "mismatched tag");
    EXPECT_EQ(parser.errorLine(), 3u);
    EXPECT_EQ(root.ips, Strings{"192.0.2.1/32"});

    // Empty input lacks the root element that XML requires.
    XMLParser empty(std::string_view(""));
    EXPECT_FALSE(empty.parse());
}

TEST(XMLParser, WithoutADelegateEventsAreDropped) {
    XMLParser parser(std::string_view("<allow><ip>192.0.2.1/32</ip></allow>"));
    EXPECT_TRUE(parser.parse());
}

TEST(ParseGroup, CollectsHostNamesAndHandsBack) {
    ParseAllow root; // any delegate stands in for the parent
    ParseGroup group("advertising");
    group.parent = &root;
    XMLParser parser(std::string_view("<r><group><host name=\"a.example.com\"/><host>text</host>"
                                      "<host name=\"b.example.net\"></host></group><ip>192.0.2.1/32</ip></r>"));
    parser.setDelegate(&group);
    EXPECT_TRUE(parser.parse());
    // Three host elements give two names, because the text inside the one without a name attribute
    // is not used.
    EXPECT_EQ(group.hostname, (Strings{"a.example.com", "b.example.net"}));
    // After the group's end the parent sees the rest of the document.
    EXPECT_EQ(root.ips, Strings{"192.0.2.1/32"});
    // At its end the group makes its parent the parser's delegate, so the parent must still exist
    // then.
    EXPECT_EQ(parser.delegate(), &root);
}
