#pragma once

// Reads the addresses, ports and transport position out of a raw Ethernet frame (IPv4 or IPv6, no VLAN
// tag, IPv6 extension headers not walked).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tw {

struct PacketInfo {
    /// IPv4: dotted decimal. IPv6: the 16 bytes as two upper-case hex digits each, joined with ":".
    std::string sourceAddress;
    std::string destinationAddress;
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    std::uint8_t protocolNumber = 0;
    bool isIPv6 = false;
    /// Frame position of the transport header (where the ports were read).
    std::size_t transportOffset = 0;
};

class PacketParsingHelper {
public:
    static constexpr std::size_t kEthernetHeaderLength = 14;
    static constexpr std::uint16_t kEtherTypeIPv4 = 0x0800;
    static constexpr std::uint16_t kEtherTypeIPv6 = 0x86DD;

    static std::optional<PacketInfo> parseFrame(std::span<const std::uint8_t> frame);
    static std::optional<PacketInfo> parseIPv4(std::span<const std::uint8_t> frame);
    static std::optional<PacketInfo> parseIPv6(std::span<const std::uint8_t> frame);
};

} // namespace tw
