#pragma once

// Builds byte-exact Ethernet frames carrying DNS messages over UDP (IPv4 with any header length, IPv6),
// for the parser tests, the fuzz seeds and the benchmarks.

#include <cstdint>
#include <string>
#include <vector>

namespace tw::testing {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

/// A name in wire form: "mail.example.org" -> 4 mail 7 example 3 org 0.
inline Bytes encodeName(const std::string& name) {
    Bytes b;
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        b.push_back(static_cast<std::uint8_t>(dot - start));
        b.insert(b.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    b.push_back(0);
    return b;
}

struct DnsRecord {
    std::uint16_t type = 1;
    std::uint16_t klass = 1;
    Bytes data;
    /// The owner name written out; empty: a pointer to the question name.
    std::string owner;
};

/// A DNS message: header, one question, then the records (owner: a pointer to the question name unless
/// the record names its own).
inline Bytes dnsMessage(std::uint16_t id, bool response, const std::string& question,
                        const std::vector<DnsRecord>& records = {}) {
    Bytes m;
    put16(m, id);
    put16(m, response ? 0x8180 : 0x0100);
    put16(m, 1);
    put16(m, static_cast<std::uint16_t>(records.size()));
    put16(m, 0);
    put16(m, 0);
    Bytes q = encodeName(question);
    m.insert(m.end(), q.begin(), q.end());
    put16(m, 1);
    put16(m, 1);
    for (const auto& r : records) {
        if (r.owner.empty()) {
            put16(m, 0xC00C);
        } else {
            Bytes owner = encodeName(r.owner);
            m.insert(m.end(), owner.begin(), owner.end());
        }
        put16(m, r.type);
        put16(m, r.klass);
        put16(m, 0);
        put16(m, 60);
        put16(m, static_cast<std::uint16_t>(r.data.size()));
        m.insert(m.end(), r.data.begin(), r.data.end());
    }
    return m;
}

inline DnsRecord aRecord(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {1, 1, {a, b, c, d}}; }

inline DnsRecord aaaaRecord(const Bytes& sixteen) { return {28, 1, sixteen}; }

/// An alias: `owner` CNAME `target` (owner empty: the question name).
inline DnsRecord cnameRecord(const std::string& owner, const std::string& target) {
    return {5, 1, encodeName(target), owner};
}

/// The same record under another owner.
inline DnsRecord ownedBy(const std::string& owner, DnsRecord record) {
    record.owner = owner;
    return record;
}

/// Ethernet + IPv4 (header of `ihl` words) + UDP around a payload.
inline Bytes ipv4Frame(std::uint16_t srcPort, std::uint16_t dstPort, const Bytes& payload, int ihl = 5,
                       std::uint8_t protocol = 17) {
    Bytes f(12, 0x02);
    put16(f, 0x0800);
    std::size_t ipStart = f.size();
    f.resize(ipStart + static_cast<std::size_t>(ihl) * 4, 0);
    f[ipStart] = static_cast<std::uint8_t>(0x40 | ihl);
    std::uint16_t total = static_cast<std::uint16_t>(ihl * 4 + 8 + payload.size());
    f[ipStart + 2] = static_cast<std::uint8_t>(total >> 8);
    f[ipStart + 3] = static_cast<std::uint8_t>(total);
    f[ipStart + 8] = 64;
    f[ipStart + 9] = protocol;
    std::uint8_t src[] = {192, 0, 2, 1}, dst[] = {192, 0, 2, 2};
    for (int i = 0; i < 4; ++i) {
        f[ipStart + 12 + i] = srcPort == 53 ? dst[i] : src[i];
        f[ipStart + 16 + i] = srcPort == 53 ? src[i] : dst[i];
    }
    put16(f, srcPort);
    put16(f, dstPort);
    put16(f, static_cast<std::uint16_t>(8 + payload.size()));
    put16(f, 0);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

/// Ethernet + IPv6 + UDP around a payload.
inline Bytes ipv6Frame(std::uint16_t srcPort, std::uint16_t dstPort, const Bytes& payload) {
    Bytes f(12, 0x02);
    put16(f, 0x86DD);
    Bytes ip(40, 0);
    ip[0] = 0x60;
    std::uint16_t len = static_cast<std::uint16_t>(8 + payload.size());
    ip[4] = static_cast<std::uint8_t>(len >> 8);
    ip[5] = static_cast<std::uint8_t>(len);
    ip[6] = 17;
    ip[7] = 64;
    std::uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8}, b[16] = {0x20, 0x01, 0x0d, 0xb8};
    a[15] = 1;
    b[15] = 2;
    // The client is 2001:db8::1, the server 2001:db8::2; an answer comes from port 53.
    for (int i = 0; i < 16; ++i) {
        ip[8 + i] = srcPort == 53 ? b[i] : a[i];
        ip[24 + i] = srcPort == 53 ? a[i] : b[i];
    }
    f.insert(f.end(), ip.begin(), ip.end());
    put16(f, srcPort);
    put16(f, dstPort);
    put16(f, len);
    put16(f, 0);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

} // namespace tw::testing
