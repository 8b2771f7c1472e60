// Any bytes handed to the gzip codec: decompression must fail cleanly or give output that survives a
// round trip, never crash, leak or exceed its limit.

#include "shared/Gzip.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A small limit keeps each run quick and takes the limit path often.
    constexpr std::size_t kLimit = 1 << 20;
    std::span<const std::uint8_t> input(data, size);
    (void)tw::isGzipped(input);
    auto out = tw::gunzipped(input, kLimit);
    if (!out) return 0;
    if (out->size() > kLimit) __builtin_trap();
    auto again = tw::gzipped(*out, tw::CompressionLevel::bestSpeed);
    if (!again) __builtin_trap();
    auto back = tw::gunzipped(*again, kLimit);
    if (!back || *back != *out) __builtin_trap();
    return 0;
}
