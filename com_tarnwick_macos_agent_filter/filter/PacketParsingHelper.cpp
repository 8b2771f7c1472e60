/*
 * Reads a raw Ethernet frame at fixed offsets: parseFrame() picks the parser by EtherType, and the
 * parsers check the length before they read, giving nullopt for a frame too short or malformed.
 * The first four bytes after the IP header are taken as ports whatever the protocol, so callers
 * must look at protocolNumber before relying on them.
 */
#include "com_tarnwick_macos_agent_filter/filter/PacketParsingHelper.h"

#include <cstdio>

namespace tw {

namespace {

// The caller must have checked that at + 1 is inside the frame. Bytes 0x01 0xBB give 443.
std::uint16_t be16(std::span<const std::uint8_t> f, std::size_t at) {
    return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]);
}

std::string ipv4Text(std::span<const std::uint8_t> f, std::size_t at) {
    return std::to_string(f[at]) + "." + std::to_string(f[at + 1]) + "." + std::to_string(f[at + 2]) + "." +
           std::to_string(f[at + 3]);
}

std::string ipv6Text(std::span<const std::uint8_t> f, std::size_t at) {
    std::string s;
    // 16 pairs of digits and 15 colons.
    s.reserve(47);
    char buf[4];
    for (std::size_t i = 0; i < 16; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", f[at + i]);
        if (i) s += ':';
        s += buf;
    }
    return s;
}

} // namespace

std::optional<PacketInfo> PacketParsingHelper::parseFrame(std::span<const std::uint8_t> frame) {
    if (frame.size() < kEthernetHeaderLength) return std::nullopt;
    switch (be16(frame, 12)) {
    case kEtherTypeIPv6: return parseIPv6(frame);
    case kEtherTypeIPv4: return parseIPv4(frame);
    default: return std::nullopt;
    }
}

std::optional<PacketInfo> PacketParsingHelper::parseIPv4(std::span<const std::uint8_t> frame) {
    // 14 bytes of Ethernet header and the 20 fixed bytes of IPv4.
    if (frame.size() < 34 || (frame[14] >> 4) != 4) return std::nullopt;
    std::size_t ihl = frame[14] & 0x0f;
    // A header shorter than its fixed 20 bytes is malformed: the "ports" would be read out of the IP header.
    if (ihl < 5) return std::nullopt;
    PacketInfo info;
    info.protocolNumber = frame[23];
    info.sourceAddress = ipv4Text(frame, 26);
    info.destinationAddress = ipv4Text(frame, 30);
    // The header length counts 32-bit words: 5 puts the ports at 34, 6 at 38.
    info.transportOffset = kEthernetHeaderLength + 4 * ihl;
    if (frame.size() < info.transportOffset + 4) return std::nullopt;
    info.sourcePort = be16(frame, info.transportOffset);
    info.destinationPort = be16(frame, info.transportOffset + 2);
    info.isIPv6 = false;
    return info;
}

std::optional<PacketInfo> PacketParsingHelper::parseIPv6(std::span<const std::uint8_t> frame) {
    if (frame.size() < 54) return std::nullopt;
    PacketInfo info;
    // The Next Header field; when an extension header follows, this is that header's number.
    info.protocolNumber = frame[20];
    info.sourceAddress = ipv6Text(frame, 22);
    info.destinationAddress = ipv6Text(frame, 38);
    info.transportOffset = 54;
    if (frame.size() < 58) return std::nullopt;
    info.sourcePort = be16(frame, 54);
    info.destinationPort = be16(frame, 56);
    info.isIPv6 = true;
    return info;
}

} // namespace tw
