/*
 * Pins the kind and the exact text of each networking error, including one that passes on a
 * decoder's message, and the value of the console credential constant.
 */
#include "shared/NetworkingError.h"

#include "shared/CloudSettings.h"
#include "shared/ConsoleCredential.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(NetworkingError, DescribesEachCase) {
    struct Case {
        NetworkingError error;
        NetworkingError::Kind kind;
        const char* description;
    };
    const Case cases[] = {
        {NetworkingError::invalidURL(), NetworkingError::Kind::invalidURL, "Request failed - Invalid URL"},
        {NetworkingError::badServerResponse(), NetworkingError::Kind::badServerResponse,
         "Request failed - Bad server response"},
        {NetworkingError::invalidTenantId(), NetworkingError::Kind::invalidTenantId,
         "Authorization failed - Invalid Tenant Id"},
        {NetworkingError::invalidData(), NetworkingError::Kind::invalidData, "Invalid data"},
        {NetworkingError::networkError(), NetworkingError::Kind::networkError, "Network Error"},
    };
    // Kind and text are checked separately, since two factories could agree on one and still
    // differ in the other.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.description(), c.description);
    }
}

TEST(NetworkingError, DecodingErrorCarriesTheDecodersDescription) {
    // The document has "whitelist" but no "blacklist", so the decode error names the absent key.
    // The assertion below has to stop the test on success, because there would be no error to
    // read.
    auto failed = GlobalSetting::decode(R"({"whitelist":{"rules":[]}})");
    ASSERT_FALSE(failed);
    auto error = NetworkingError::decodingError(failed.error());
    EXPECT_EQ(error.kind(), NetworkingError::Kind::decodingError);
    EXPECT_EQ(error.description(), "missing key \"blacklist\"");
    EXPECT_EQ(NetworkingError::decodingError("gzip: bad header").description(), "gzip: bad header");
    // Both sides are of kind decodingError, so this holds only if equality also compares the
    // carried text.
    EXPECT_NE(error, NetworkingError::decodingError("other"));
}

TEST(ConsoleCredential, IsTheSeventeenCharacterUserAndPassword) {
    EXPECT_EQ(kConsoleCredential, "tarnwick:movu7sel");
    EXPECT_EQ(kConsoleCredential.size(), 17u);
}

} // namespace
} // namespace tw
