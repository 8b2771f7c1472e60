/*
 * Enciphers and deciphers bytes by XOR with a keystream: keyInit turns the key into a 256-byte
 * state, and cipherArray, through cipherInPlace, runs a copy of it over the data.
 */
#include "com_tarnwick_macos_agent_filter/services/RC4Stream.h"

#include <utility>

namespace tw {

std::array<std::uint8_t, 256> RC4Stream::keyInit(std::span<const std::uint8_t> key) {
    std::array<std::uint8_t, 256> s{};
    for (int i = 0; i < 256; ++i)
        s[i] = static_cast<std::uint8_t>(i);
    std::uint8_t j = 0;
    for (std::size_t i = 0; i < 256; ++i) {
        std::uint8_t k = key.empty() ? 0 : key[i % key.size()];
        j = static_cast<std::uint8_t>(j + s[i] + k);
        std::swap(s[i], s[j]);
    }
    return s;
}

void RC4Stream::cipherInPlace(std::array<std::uint8_t, 256> s, std::span<std::uint8_t> bytes) {
    // The state is a copy and both indexes start at 0, so a message must be passed whole: a second
    // call begins the keystream anew.
    std::uint8_t i = 0;
    std::uint8_t j = 0;
    for (std::uint8_t& b : bytes) {
        i = static_cast<std::uint8_t>(i + 1);
        std::uint8_t si = s[i];
        j = static_cast<std::uint8_t>(j + si);
        std::uint8_t sj = s[j];
        s[i] = sj;
        s[j] = si;
        // The index wraps at 256: 200 + 100 picks s[44].
        b ^= s[static_cast<std::uint8_t>(si + sj)];
    }
}

std::vector<std::uint8_t> RC4Stream::cipherArray(std::array<std::uint8_t, 256> state,
                                                 std::span<const std::uint8_t> input) {
    std::vector<std::uint8_t> out(input.begin(), input.end());
    cipherInPlace(state, out);
    return out;
}

} // namespace tw
