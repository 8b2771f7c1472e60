/*
 * Checks the string helpers against fixed tables: MD5 and SHA-256 digests, Base64, UTF-8
 * validation, percent-encoding and lookup of a character by its position. Each table is walked
 * with non-fatal expectations, so one wrong row does not hide the rows after it. The Base64
 * helpers come in two kinds, one for raw bytes and one for text that must be UTF-8, and the tests
 * run both over the same input to show where they part. Rows with an embedded NUL use the
 * std::string literal suffix, since a plain literal would be cut at the NUL.
 */
#include "base/StringHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::string_literals;

TEST(Md5, MatchesTheRfc1321TestSuite) {
    struct Case {
        std::string text;
        const char* want;
    };
    // The 62-character row does not fit one 64-byte block once the padding byte and the 8-byte
    // length are added (71 bytes), and the 80-digit row is longer than a block by itself, so both
    // exercise the step to a second block.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // A non-ASCII text is hashed as its UTF-8 bytes (C3 A9), not as UTF-16 units.
        {"\u00e9", "66ddcd97cfdeabb2f6fb8a999b4bc76f"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tw::md5(c.text), c.want) << c.text;

    // The same digest as the "abc" row above, but as raw bytes: 0x90, 0x01 here is the "9001" that
    // opens the hex text.
    const auto raw = tw::md5Bytes("abc");
    const std::array<std::uint8_t, 16> want{0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                            0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(raw, want);
}

TEST(Sha256, MatchesTheFips180Examples) {
    struct Case {
        std::string text;
        const char* want;
    };
    // The 56-letter row needs 56 + 1 + 8 = 65 bytes with its padding, one more than a block, so
    // the length spills into a second block. The million letters run through many blocks.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // Bytes after a NUL are part of the message.
        {"abc\0"s, "dc1114cd074914bd872cc1f9a23ec910ea2203bc79779ab2e17da25782a624fc"},
    };
    // The label is cut to 60 bytes, or a failure of the million-letter row would print all of it.
    for (const auto& c : cases)
        EXPECT_EQ(tw::sha256(c.text), c.want) << c.text.substr(0, 60);
}

TEST(Base64, EncodesTheRfc4648VectorsAndDecodesThemBack) {
    struct Case {
        std::string bytes;
        const char* encoded;
    };
    // Three bytes become four characters, and a shorter last group is padded. "f" is 01100110: the
    // first six bits give 25, "Z", the other two with four zero bits give 32, "g", and "==" fills
    // the group.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"h\u00e9llo \u2713", "aMOpbGxvIOKckw=="},
        {"\0"s, "AA=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tw::base64(c.bytes), c.encoded) << c.encoded;
        EXPECT_EQ(tw::base64Encoded(c.bytes), c.encoded) << c.encoded;
        EXPECT_EQ(tw::base64DecodedBytes(c.encoded), c.bytes) << c.encoded;
        EXPECT_EQ(tw::base64Decoded(c.encoded), c.bytes) << c.encoded;
    }

    // All 256 byte values in a row are not valid UTF-8, so only the byte variants can make this
    // round trip. The counter is an int because an unsigned char would wrap before reaching 256.
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += char(b);
    EXPECT_EQ(tw::base64DecodedBytes(tw::base64(all)), all);
}

TEST(Base64, DecodingIsStrict) {
    // In the rows with unused bits set, the last character before the padding carries bits that
    // belong to no byte. "Zg==" is "f"; "h" is 33 (100001), whose low four bits should be zero, so
    // "Zh==" would be a second spelling of the same byte.
    const std::string rejected[] = {
        "Zm9v\n",       // trailing newline
        " Zm9v",        // leading blank
        "Zm9v Zm9v",    // blank inside
        "Zm9vYg==\r\n", // line break after padding
        "Zm9",          // missing padding
        "Zg",           //
        "Zg=",          //
        "Zm9vY",        // length not a multiple of four
        "Z===",         // too much padding
        "====",         //
        "Zm=v",         // "=" inside a group
        "=Zm9",         //
        "Zg==Zm9v",     // padding before the end
        "Zm9v====",     //
        "Zh==",         // unused bits set
        "Zm9=",         //
        "Zm-_",         // URL-safe alphabet
        "Zm9v\0"s,      // NUL
        "\xc3\xa9Zm9",  // non-ASCII
    };
    // The result must be nullopt, not an empty string, which is the proper decoding of empty
    // input.
    for (const auto& text : rejected) {
        EXPECT_EQ(tw::base64DecodedBytes(text), std::nullopt) << text;
        EXPECT_EQ(tw::base64Decoded(text), std::nullopt) << text;
    }
}

TEST(Base64, TextsMustBeUtf8) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    // The rows sit on the edges of the encoding: F4 8F BF BF is U+10FFFF and F4 90 80 80 would be
    // 0x110000, one past it; ED A0 80 would be the surrogate D800. Overlong rows spell a small
    // value with more bytes than it needs.
    const Case cases[] = {
        {"ascii", "plain", true},
        {"two bytes", "\xc3\xa9", true},
        {"three bytes", "\xe2\x82\xac", true},
        {"four bytes", "\xf0\x9f\x98\x80", true},
        {"highest scalar", "\xf4\x8f\xbf\xbf", true},
        {"lone continuation", "\x80", false},
        {"stray byte", "\xff", false},
        {"overlong NUL", "\xc0\x80", false},
        {"overlong three", "\xe0\x80\xaf", false},
        {"overlong four", "\xf0\x8f\xbf\xbf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"truncated", "\xe2\x82", false},
        {"truncated at end", "ok\xf0\x9f\x98", false},
        {"bad continuation", "\xe2\x28\xa1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tw::isValidUtf8(c.bytes), c.valid) << c.name;
        const std::string encoded = tw::base64(c.bytes);
        EXPECT_EQ(tw::base64Decoded(encoded).has_value(), c.valid) << c.name;
        // The byte variant has to return even invalid text unchanged; only the text variants
        // refuse it, in both directions.
        EXPECT_EQ(tw::base64DecodedBytes(encoded), c.bytes) << c.name;
        EXPECT_EQ(tw::base64Encoded(c.bytes).has_value(), c.valid) << c.name;
    }
}

TEST(PercentEncoded, KeepsOnlyUnreservedCharacters) {
    // Works byte by byte with upper-case hex, so é gives two escapes and a lone 0xFF is still
    // encoded. A blank becomes %20 rather than "+", and "%" itself becomes %25.
    const std::pair<std::string, const char*> cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"tenant 7/a&b=c", "tenant%207%2Fa%26b%3Dc"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"100%", "100%25"},
        {"a+b?#", "a%2Bb%3F%23"},
        {"\x00\x7f\xff"s, "%00%7F%FF"},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(tw::percentEncoded(text), want) << text;
}

TEST(CharacterAt, GivesWholeGraphemeClusters) {
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467"; // man, woman, girl joined
    const std::string flags = "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7";    // two regional-indicator pairs
    const std::string accented = "e\u0301x";                                 // e + combining acute, x
    struct Case {
        const char* name;
        std::string text;
        std::int64_t offset;
        std::optional<std::string> want;
    };
    // Offsets count whole clusters, not bytes or code points: "a\r\nb" has "a" at 0, CR LF at 1
    // and "b" at 2. Text that is not UTF-8 gives nothing even at offset 0, where the byte itself
    // is a plain "a".
    const Case cases[] = {
        {"empty", "", 0, std::nullopt},
        {"first", "abc", 0, "a"},
        {"last", "abc", 2, "c"},
        {"past the end", "abc", 3, std::nullopt},
        {"far past the end", "abc", 1000000, std::nullopt},
        {"negative", "abc", -1, std::nullopt},
        {"joined emoji is one character", family, 0, family},
        {"nothing after the joined emoji", family, 1, std::nullopt},
        {"second flag", flags, 1, "\U0001F1EB\U0001F1F7"},
        {"combining mark stays with its base", accented, 0, "e\u0301"},
        {"after the combining mark", accented, 1, "x"},
        {"CR LF is one character", "a\r\nb", 1, "\r\n"},
        {"after CR LF", "a\r\nb", 2, "b"},
        {"NUL is a character", "a\0b"s, 2, "b"},
        {"not UTF-8", "a\xff", 0, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tw::characterAt(c.text, c.offset), c.want) << c.name;
}

TEST(CharacterAt, WorksFromManyThreadsAtOnce) {
    // The clusters are "a", "é", the flag and "z", so offsets 2 and 3 are right only if the flag's
    // two code points count as one.
    const std::string text = "a\u00e9\U0001F1E9\U0001F1EAz";
    std::vector<std::thread> threads;
    // The threads only count mismatches, and the one expectation runs after the joins. An empty
    // result also differs from the wanted text and is counted.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                if (tw::characterAt(text, 2) != "\U0001F1E9\U0001F1EA") ++wrong;
                if (tw::characterAt(text, 3) != "z") ++wrong;
            }
        });
    }
    // The lambdas hold references to the text and the counter, so the threads must end before
    // those go; destroying a joinable std::thread would also terminate the program.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}
