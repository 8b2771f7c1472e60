// The feed's reader, version order and the package signatures.

#include "platform/updater/Appcast.h"
#include "base/StringHelpers.h"
#include "platform/updater/UpdateSignature.h"

#include <gtest/gtest.h>

using namespace tw::platform;

TEST(Appcast, ReadsItemsWithEnclosuresInOurNamespace) {
    const auto items = parseAppcast(R"(<?xml version="1.0"?>
<rss version="2.0" xmlns:tw="https://tarnwick.com/xml/update/1" xmlns:x="urn:other">
 <channel><title>Tarnwick</title>
  <item><title>News only</title><description>no enclosure</description></item>
  <item><title>Tarnwick 1.2</title><description><![CDATA[Line one
<b>not markup</b>]]></description>
   <enclosure url="https://u.example/a.deb" length="42" type="application/vnd.debian.binary-package"
              tw:version="12" tw:shortVersionString="1.2" tw:edSignature="c2ln" x:version="99"/></item>
  <item><title>No version</title><enclosure url="https://u.example/b.deb" length="1"/></item>
  <item><title>Other namespace only</title><enclosure url="https://u.example/c.deb" length="1" x:version="5"/></item>
 </channel></rss>)");
    ASSERT_TRUE(items) << items.error().description;
    ASSERT_EQ(items->size(), 1u);
    const AppcastItem& item = items->front();
    EXPECT_EQ(item.title, "Tarnwick 1.2");
    EXPECT_EQ(item.releaseNotes, "Line one\n<b>not markup</b>");
    EXPECT_EQ(item.url, "https://u.example/a.deb");
    EXPECT_EQ(item.length, 42u);
    EXPECT_EQ(item.version, "12");
    EXPECT_EQ(item.displayVersion(), "1.2");
    EXPECT_EQ(item.edSignature, "c2ln");
}

TEST(Appcast, RefusesWhatIsNoFeed) {
    const std::vector<std::pair<const char*, std::string>> cases{
        {"empty", ""},
        {"cut off", "<rss version=\"2.0\"><channel>"},
        {"not rss", "<feed/>"},
        {"internal entity", "<!DOCTYPE rss [<!ENTITY a \"aaaa\">]><rss><channel/></rss>"},
        {"external DTD", "<!DOCTYPE rss SYSTEM \"http://127.0.0.1/x.dtd\"><rss/>"},
        {"too large", "<rss>" + std::string(kMaxAppcastBytes, ' ') + "</rss>"},
    };
    for (const auto& [name, document] : cases) {
        auto items = parseAppcast(document);
        EXPECT_FALSE(items) << name;
        if (!items) {
            EXPECT_FALSE(items.error().description.empty()) << name;
        }
    }
}

TEST(Appcast, ComparesVersionsAsDottedNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int want;
    };
    const Case cases[]{
        {"1.10", "1.9", 1},  {"1.2", "1.2.0", 0}, {"2", "10", -1}, {"007", "7", 0},
        {"1.2b", "1.2a", 1}, {"1.2", "1.2a", -1}, {"", "0", 0},    {"45", "45", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
        EXPECT_EQ(compareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
    }
}

TEST(UpdateSignature, VerifiesOnlyTheSignedBytesWithTheMatchingKey) {
    auto keys = generateEd25519KeyPair();
    ASSERT_TRUE(keys) << keys.error().description;
    auto other = generateEd25519KeyPair();
    ASSERT_TRUE(other);
    auto signed_ = signEd25519(keys->privateKeyPem, "package bytes");
    ASSERT_TRUE(signed_) << signed_.error().description;
    EXPECT_EQ(signed_->publicKey, keys->publicKey);

    EXPECT_TRUE(verifyEd25519(keys->publicKey, signed_->signature, "package bytes"));
    EXPECT_FALSE(verifyEd25519(keys->publicKey, signed_->signature, "package byteS"));
    EXPECT_FALSE(verifyEd25519(other->publicKey, signed_->signature, "package bytes"));
    EXPECT_FALSE(verifyEd25519("", signed_->signature, "package bytes"));
    EXPECT_FALSE(verifyEd25519(keys->publicKey, "AAAA", "package bytes"));
    EXPECT_FALSE(verifyEd25519("not base64!", signed_->signature, "package bytes"));
    EXPECT_FALSE(signEd25519("-----BEGIN PRIVATE KEY-----\nnope\n-----END PRIVATE KEY-----\n", "x"));

    // The signature's form, which the updater checks before it offers a package.
    EXPECT_EQ(ed25519SignatureBytes(signed_->signature).value_or("").size(), 64u);
    for (const std::string& wrong :
         {tw::base64(std::string(63, 's')), tw::base64(std::string(65, 's')), std::string("not base64!")}) {
        EXPECT_EQ(ed25519SignatureBytes(wrong), std::nullopt) << wrong;
    }
}
