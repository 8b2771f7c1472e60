#pragma once

// The RC4 stream cipher in which rules files travel. Deciphering and enciphering are the same operation.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace tw {

class RC4Stream {
public:
    /// The key schedule: the state S starts as 0..255 and is mixed with the key bytes. An empty key acts
    /// as the single byte 0.
    static std::array<std::uint8_t, 256> keyInit(std::span<const std::uint8_t> key);

    /// The input combined with the keystream of `state`, from its first byte (nothing is discarded).
    /// The output has the input's length.
    static std::vector<std::uint8_t> cipherArray(std::array<std::uint8_t, 256> state,
                                                 std::span<const std::uint8_t> input);

    /// The same as cipherArray, over the bytes in place.
    static void cipherInPlace(std::array<std::uint8_t, 256> state, std::span<std::uint8_t> bytes);
};

} // namespace tw
