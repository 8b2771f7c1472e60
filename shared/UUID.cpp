#include "shared/UUID.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace tw {

namespace {

void fillRandom(std::uint8_t* out, std::size_t size) {
    if (RAND_bytes(out, static_cast<int>(size)) == 1) return;
    // OpenSSL's generator failed (it should not once seeded): read the kernel's pool directly.
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = getrandom(out + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Without any random source an identifier could collide with another; that is no state to
            // run on.
            std::abort();
        }
        done += static_cast<std::size_t>(got);
    }
}

/// Random bytes drawn from a per-thread pool that is refilled in large pieces: one generator call per
/// identifier made reloading big lists slow. A child process refills before use, so that it never hands
/// out the bytes its parent still holds.
void takeRandom(std::uint8_t* out, std::size_t size) {
    constexpr std::size_t kPoolSize = 4096;
    thread_local std::uint8_t pool[kPoolSize];
    thread_local std::size_t used = kPoolSize;
    thread_local pid_t owner = 0;
    const pid_t self = ::getpid();
    if (size > kPoolSize) {
        fillRandom(out, size);
        return;
    }
    if (owner != self || used + size > kPoolSize) {
        fillRandom(pool, kPoolSize);
        used = 0;
        owner = self;
    }
    std::memcpy(out, pool + used, size);
    // Bytes handed out are not kept in the pool.
    std::memset(pool + used, 0, size);
    used += size;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr std::size_t kTextLength = 36;

bool isHyphenPosition(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

} // namespace

UUID UUID::random() {
    Bytes bytes;
    takeRandom(bytes.data(), bytes.size());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return UUID(bytes);
}

std::optional<UUID> UUID::fromString(std::string_view text) {
    if (text.size() != kTextLength) return std::nullopt;
    Bytes bytes{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < kTextLength;) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = hexValue(text[i]);
        int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[n++] = static_cast<std::uint8_t>((hi << 4) | lo);
        i += 2;
    }
    return UUID(bytes);
}

std::string UUID::toString() const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(kTextLength);
    for (std::size_t i = 0; i < m_bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kDigits[m_bytes[i] >> 4]);
        out.push_back(kDigits[m_bytes[i] & 0x0F]);
    }
    return out;
}

bool UUID::isNil() const {
    for (auto b : m_bytes)
        if (b != 0) return false;
    return true;
}

} // namespace tw
