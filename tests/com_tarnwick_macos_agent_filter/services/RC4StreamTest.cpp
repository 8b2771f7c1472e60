/*
 * Checks the RC4 routines against known output and against each other. A table of keys and
 * plaintexts goes through keyInit and cipherArray, and a window of each result is compared with
 * expected bytes given in hex. The second test rests on the cipher being its own inverse and runs
 * several calls from one state, so it also fails if a call moves that state on.
 */
#include "com_tarnwick_macos_agent_filter/services/RC4Stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tw;

namespace {

// Takes two digits at a time, so "0102" gives the bytes 1 and 2. A single digit left over at the
// end is dropped, and a pair that does not start with a hex digit makes stoi throw.
std::vector<std::uint8_t> fromHex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::vector<std::uint8_t> fromText(std::string_view text) {
    return {text.begin(), text.end()};
}

} // namespace

TEST(RC4Stream, PublishedTestVectors) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> key;
        std::vector<std::uint8_t> plain;
        std::size_t offset; // of the compared output within the keystream
        std::string cipherHex;
    };
    // The first three are the classic text vectors; the rest are keystream bytes of RFC 6229 (plaintext
    // of zeros) at the given offsets.
    std::vector<std::uint8_t> zeros(4096 + 16, 0);
    // Zeros XORed with the keystream are the keystream itself. The zero plaintext is 4112 bytes
    // long, so the 16 bytes compared at offset 4096 just fit.
    Case cases[] = {
        {"Key", fromText("Key"), fromText("Plaintext"), 0, "bbf316e8d940af0ad3"},
        {"Wiki", fromText("Wiki"), fromText("pedia"), 0, "1021bf0420"},
        {"Secret", fromText("Secret"), fromText("Attack at dawn"), 0, "4543cb48deea40ac797757fb1333"},
        {"40-bit key @0", fromHex("0102030405"), zeros, 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"40-bit key @240", fromHex("0102030405"), zeros, 240, "28cb1132c96ce286421dcaadb8b69eae"},
        {"40-bit key @256", fromHex("0102030405"), zeros, 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
        {"40-bit key @4096", fromHex("0102030405"), zeros, 4096, "ff25b58995996707e51fbdf08b34d875"},
        {"128-bit key @0", fromHex("0102030405060708090a0b0c0d0e0f10"), zeros, 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {"128-bit key @16", fromHex("0102030405060708090a0b0c0d0e0f10"), zeros, 16, "5248c4959014126a6e8a84f11d1a9e1c"},
        {"128-bit key @4096", fromHex("0102030405060708090a0b0c0d0e0f10"), zeros, 4096,
         "a36a4c301ae8ac13610ccbc12256cacc"},
    };
    for (const auto& c : cases) {
        auto out = RC4Stream::cipherArray(RC4Stream::keyInit(c.key), c.plain);
        // The slice below runs to offset plus the expected length, so a short result has to end
        // the test before the iterators go past its end.
        ASSERT_EQ(out.size(), c.plain.size()) << c.name;
        auto want = fromHex(c.cipherHex);
        std::vector<std::uint8_t> got(out.begin() + static_cast<long>(c.offset),
                                      out.begin() + static_cast<long>(c.offset + want.size()));
        EXPECT_EQ(got, want) << c.name;
    }
}

TEST(RC4Stream, DecipheringIsEncipheringAgain) {
    // The key is taken as 32 text bytes and is not decoded from hex.
    auto state = RC4Stream::keyInit(fromText("f1b736610cba519cfcb74a1ab5802728"));
    auto plain = fromText("<allow><ip>192.0.2.1/32</ip></allow>");
    auto sealed = RC4Stream::cipherArray(state, plain);
    EXPECT_NE(sealed, plain);
    // Gives the plaintext back only if the first call left the state at the start of the
    // keystream.
    EXPECT_EQ(RC4Stream::cipherArray(state, sealed), plain);

    auto inPlace = plain;
    RC4Stream::cipherInPlace(state, inPlace);
    EXPECT_EQ(inPlace, sealed);

    EXPECT_TRUE(RC4Stream::cipherArray(state, {}).empty());
    // An empty key is usable (as one zero byte) rather than a division by zero.
    EXPECT_EQ(RC4Stream::keyInit({}), RC4Stream::keyInit(std::vector<std::uint8_t>{0}));
}
