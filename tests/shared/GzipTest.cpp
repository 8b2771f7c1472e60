/*
 * Checks gzip compression and decompression against data built by the code under test, by the gzip
 * tool and by zlib directly. The helpers produce inputs with known properties: text that
 * compresses well, noise that does not, streams in a zlib wrapper and huge runs of zeros. The
 * tests then cover the round trip, the kind and message of each failure and the limit on output
 * size, which keeps a tiny input from filling memory.
 */
#include "shared/Gzip.h"

#include "tests/shared/RulesFixtures.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

using namespace tw;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Keeps the low eight bits of each generator output. The seed fixes the content, so sizes and
// failures repeat from run to run.
Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(gen());
    return out;
}

// A host list as it appears in a rules document: compressible, but not trivially.
Bytes hostListText(std::size_t hosts) {
    // Multiplying by 7919 modulo the prime 100003 scatters the numbers without repeats for fewer
    // than 100003 hosts: host 1 is h7919 and host 13 is h2944. Consecutive lines therefore differ
    // in more than a final digit.
    std::string text;
    for (std::size_t i = 0; i < hosts; ++i)
        text += "<host name=\"h" + std::to_string(i * 7919 % 100003) + ".example.com\"/>\n";
    return bytes(text);
}

Bytes zlibWrapped(const Bytes& data) {
    // The size serves as input and output: it goes in as the buffer's capacity, the worst case for
    // this input, and comes back as the bytes written. The buffer is then trimmed to that.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 6), Z_OK);
    out.resize(size);
    return out;
}

Bytes zlibWithDictionary(const Bytes& data, std::string_view dictionary) {
    z_stream zs{};
    EXPECT_EQ(deflateInit(&zs, 6), Z_OK);
    // The dictionary must be set after initialisation and before the first deflate call. The
    // stream header then records that one is needed, which makes a reader without it stop and ask
    // for it.
    EXPECT_EQ(deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dictionary.data()),
                                   static_cast<uInt>(dictionary.size())),
              Z_OK);
    // With this bound as capacity one finishing call is enough, so Z_STREAM_END is expected at
    // once and no loop is needed.
    Bytes out(deflateBound(&zs, static_cast<uLong>(data.size())));
    // zlib declares its input pointer as non-const unless configured otherwise, but deflate just
    // reads from it.
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// A gzip member of `size` zero bytes, made without holding them all.
Bytes zeroBomb(std::size_t size) {
    // Zeroing the stream also clears the allocator hooks, which tells zlib to use its default
    // ones.
    z_stream zs{};
    // Window bits 31 are 15 for the largest window plus 16 for a gzip header and trailer. Level 1
    // keeps the making of large streams quick.
    EXPECT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes zeros(1 << 20);
    Bytes out(1 << 16);
    Bytes result;
    std::size_t left = size;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        // Feeds the same block of at most 1 MiB again and again, so memory stays small whatever
        // the size. For 64 MiB that is 64 rounds; in the last one the remainder reaches zero and
        // the flush mode below changes to Z_FINISH.
        std::size_t n = std::min(left, zeros.size());
        zs.next_in = zeros.data();
        zs.avail_in = static_cast<uInt>(n);
        left -= n;
        // A completely filled output buffer means that zlib may hold more, so it is drained before
        // new input is supplied. Replacing the input earlier would lose bytes not yet consumed.
        do {
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            status = deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
            result.insert(result.end(), out.data(), out.data() + (out.size() - zs.avail_out));
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    return result;
}

} // namespace

TEST(GzipMagic, OnlyTheTwoMagicBytesCount) {
    struct Case {
        const char* name;
        Bytes data;
        bool want;
    };
    // Two bytes are both necessary and sufficient: the check says nothing about whether the rest
    // is a valid stream, as "magic and anything" shows. The one-byte case guards against reading
    // past the end.
    Case cases[] = {
        {"empty", {}, false},
        {"0x1f alone", {0x1f}, false},
        {"magic alone", {0x1f, 0x8b}, true},
        {"magic and anything", {0x1f, 0x8b, 0x00, 0xff}, true},
        {"swapped", {0x8b, 0x1f}, false},
        {"zlib header", {0x78, 0x9c}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isGzipped(c.data), c.want) << c.name;
}

TEST(GzipRoundTrip, EveryLevelGivesBackTheBytes) {
    const CompressionLevel levels[] = {CompressionLevel::noCompression, CompressionLevel::bestSpeed,
                                       CompressionLevel::bestCompression, CompressionLevel::defaultCompression};
    // Covers the smallest input, text that shrinks a lot, and noise that cannot shrink, where the
    // output is slightly larger than the input and a buffer sized to the input would be too small.
    const std::pair<const char*, Bytes> inputs[] = {
        {"one byte", bytes("x")},
        {"host list", hostListText(20000)},
        {"random", randomBytes(300 * 1024, 7)},
    };
    for (auto level : levels) {
        for (const auto& [name, input] : inputs) {
            auto zipped = gzipped(input, level);
            ASSERT_TRUE(zipped) << name << " level " << level.rawValue << ": " << zipped.error().message;
            EXPECT_TRUE(isGzipped(*zipped));
            auto back = gunzipped(*zipped);
            ASSERT_TRUE(back) << name << " level " << level.rawValue << ": " << back.error().message;
            EXPECT_EQ(*back, input) << name << " level " << level.rawValue;
        }
    }
}

TEST(GzipRoundTrip, EmptyInputGivesEmptyOutput) {
    auto zipped = gzipped(Bytes{});
    ASSERT_TRUE(zipped);
    // No header or trailer is written for empty input, although the gzip format could express it.
    // The result therefore does not pass the magic check, and decompression has to accept empty
    // input to keep the round trip.
    EXPECT_TRUE(zipped->empty());
    auto unzipped = gunzipped(Bytes{});
    ASSERT_TRUE(unzipped);
    EXPECT_TRUE(unzipped->empty());
}

TEST(Gunzip, AcceptsOtherProducersAndWrappers) {
    // Made by the gzip tool (gzip -9n) from the sample allow rules.
    auto fromTool = gunzipped(bytes(test::readRulesData("fixtures/tarnwick_allow.xml.gz")));
    ASSERT_TRUE(fromTool) << fromTool.error().message;
    EXPECT_EQ(*fromTool, bytes(test::readRulesData("tarnwick_allow.xml")));

    // zlib-wrapped streams carry no size; a large one makes the output grow many times.
    Bytes text = hostListText(50000);
    auto fromZlib = gunzipped(zlibWrapped(text));
    ASSERT_TRUE(fromZlib) << fromZlib.error().message;
    EXPECT_EQ(*fromZlib, text);
}

// The gzip format allows members to be joined end to end. Here decoding stops after the first and
// ignores what follows without an error.
TEST(Gunzip, ReturnsOnlyTheFirstMember) {
    Bytes joined = *gzipped(bytes("first"));
    Bytes second = *gzipped(bytes("second"));
    joined.insert(joined.end(), second.begin(), second.end());
    auto out = gunzipped(joined);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, bytes("first"));
}

TEST(Gunzip, FailuresCarryZlibsKindAndMessage) {
    // Random data hardly compresses, so half of the result surely ends in the middle of the
    // compressed data.
    Bytes good = *gzipped(randomBytes(100 * 1024, 3));
    Bytes truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    Bytes badCrc = *gzipped(bytes("some rules text"));
    // A gzip member ends in eight bytes, the CRC and then the length, four bytes each with the
    // lowest first. Offset size - 8 is thus the first CRC byte, and flipping its bits guarantees a
    // mismatch; size - 1 is the highest byte of the length.
    badCrc[badCrc.size() - 8] ^= 0xff;
    Bytes badLength = *gzipped(bytes("some rules text"));
    badLength[badLength.size() - 1] = 0xff; // the trailer claims almost 4 GiB

    struct Case {
        const char* name;
        Bytes data;
        GzipError::Kind want;
        const char* message;
    };
    // Input that simply ends too early gives the buffer kind, and as zlib supplies no text there
    // the fallback message appears. Damaged content gives the data kind with zlib's own words. A
    // preset dictionary is reported by zlib as the positive status 2, which has no named kind and
    // is carried as an unknown code.
    Case cases[] = {
        {"plain text", bytes("<allow><ip>192.0.2.1/32</ip></allow>"), GzipError::Kind::data, "incorrect header check"},
        {"truncated", truncated, GzipError::Kind::buffer, "Unknown gzip error"},
        {"corrupt checksum", badCrc, GzipError::Kind::data, "incorrect data check"},
        {"wrong length", badLength, GzipError::Kind::data, "incorrect length check"},
        {"magic alone", {0x1f, 0x8b}, GzipError::Kind::buffer, "Unknown gzip error"},
        {"preset dictionary", zlibWithDictionary(bytes("rules text"), "rules"), GzipError::Kind::unknownCode(2),
         "Unknown gzip error"},
    };
    for (const auto& c : cases) {
        auto out = gunzipped(c.data);
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error().kind, c.want) << c.name << ": got code " << out.error().kind.code();
        EXPECT_EQ(out.error().message, c.message) << c.name;
    }
}

TEST(Gunzip, OutputBeyondTheLimitFailsWithMemory) {
    constexpr std::size_t kLimit = 1 << 20;
    Bytes exact = hostListText(20000);
    // The 20000 lines come to about 680000 bytes, so this lengthens the text with zero bytes up to
    // 1048576.
    exact.resize(kLimit);
    Bytes exactGzip = *gzipped(exact);
    Bytes exactZlib = zlibWrapped(exact);

    // Exactly at the limit is still fine, with or without a size in the trailer.
    for (const Bytes* data : {&exactGzip, &exactZlib}) {
        auto atLimit = gunzipped(*data, kLimit);
        ASSERT_TRUE(atLimit) << atLimit.error().message;
        EXPECT_EQ(atLimit->size(), kLimit);
        // The same stream with a limit one byte lower must fail, which pins the limit as
        // inclusive.
        auto overLimit = gunzipped(*data, kLimit - 1);
        ASSERT_FALSE(overLimit);
        EXPECT_EQ(overLimit.error().kind, GzipError::Kind::memory);
    }

    auto bomb = gunzipped(zeroBomb(64 << 20), kLimit);
    ASSERT_FALSE(bomb);
    EXPECT_EQ(bomb.error().kind, GzipError::Kind::memory);
    // The message names the limit in bytes, not the size of the data.
    EXPECT_EQ(bomb.error().message, "Decompressed data exceeds the limit of 1048576 bytes");
}

TEST(Gunzip, DefaultLimitStopsABomb) {
    Bytes bomb = zeroBomb(kDefaultGunzipLimit + (1 << 20));
    // Shows that the input itself is small, so a check of the compressed size could not have
    // caught it.
    EXPECT_LT(bomb.size(), 2u << 20);
    auto out = gunzipped(bomb);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, GzipError::Kind::memory);
}

TEST(Gzip, InvalidLevelIsAStreamError) {
    // zlib accepts levels from -1 to 9, so 10 is the first one above the range.
    auto out = gzipped(bytes("text"), CompressionLevel(10));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, GzipError::Kind::stream);
}

TEST(GzipError, KindAndMessageFromZlib) {
    struct Case {
        int code;
        const char* zlibMessage;
        GzipError::Kind kind;
        const char* message;
    };
    // A null message and one that is not UTF-8 are replaced by the fallback text, while an empty
    // message is kept as it is. Codes without a named kind, including 0, are wrapped together with
    // their number.
    Case cases[] = {
        {-2, "stream error", GzipError::Kind::stream, "stream error"},
        {-3, nullptr, GzipError::Kind::data, "Unknown gzip error"},
        {-4, "insufficient memory", GzipError::Kind::memory, "insufficient memory"},
        {-5, "", GzipError::Kind::buffer, ""},
        {-6, "incompatible version", GzipError::Kind::version, "incompatible version"},
        {2, "need dictionary", GzipError::Kind::unknownCode(2), "need dictionary"},
        {0, "\xff\xfe", GzipError::Kind::unknownCode(0), "Unknown gzip error"},
    };
    for (const auto& c : cases) {
        auto e = GzipError::fromZlib(c.code, c.zlibMessage);
        EXPECT_EQ(e.kind, c.kind) << c.code;
        EXPECT_EQ(e.localizedDescription(), c.message) << c.code;
    }
    // Unknown codes compare by number, so two different ones are not lumped together as one kind.
    EXPECT_NE(GzipError::Kind::unknownCode(2), GzipError::Kind::unknownCode(0));
    EXPECT_NE(GzipError::Kind(GzipError::Kind::data), GzipError::Kind::buffer);
}
