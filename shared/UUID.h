#pragma once

// A 128-bit universally unique identifier. New ones are random (version 4); the text form is the
// hyphenated 8-4-4-4-12 hex form in upper case, as it is stored and sent.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    /// The nil UUID (all zero).
    constexpr UUID() = default;
    constexpr explicit UUID(const Bytes& bytes) : m_bytes(bytes) {}

    /// A fresh random version-4 UUID from the system's cryptographic random source.
    static UUID random();

    /// Reads the hyphenated 8-4-4-4-12 form, hex digits in either case; nothing for any other text.
    static std::optional<UUID> fromString(std::string_view text);

    /// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"
    std::string toString() const;

    const Bytes& bytes() const { return m_bytes; }
    bool isNil() const;

    bool operator==(const UUID&) const = default;
    auto operator<=>(const UUID&) const = default;

private:
    Bytes m_bytes{};
};

} // namespace tw

template <> struct std::hash<tw::UUID> {
    std::size_t operator()(const tw::UUID& u) const noexcept {
        std::uint64_t a = 0, b = 0;
        for (int i = 0; i < 8; ++i) {
            a = (a << 8) | u.bytes()[i];
            b = (b << 8) | u.bytes()[i + 8];
        }
        return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull));
    }
};
