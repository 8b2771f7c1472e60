#include "com_tarnwick_macos_agent_filter/filter/DNSParsingHelpers.h"

#include "platform/oslog/OSLog.h"

#include <bitset>
#include <cstdio>

namespace tw {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

std::string transactionId(std::span<const std::uint8_t> frame, std::size_t start) {
    return {kHex[frame[start] >> 4], kHex[frame[start] & 0xf], kHex[frame[start + 1] >> 4],
            kHex[frame[start + 1] & 0xf]};
}

bool isValidUtf8(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        std::uint8_t c = p[i];
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= n) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

bool equalsIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

} // namespace

std::vector<std::string> DNSParsingHelpers::hexStrings(std::span<const std::uint8_t> bytes) {
    std::vector<std::string> out;
    out.reserve(bytes.size());
    for (auto b : bytes) out.push_back({kHex[b >> 4], kHex[b & 0xf]});
    return out;
}

std::string DNSParsingHelpers::expandedIPv6Text(const std::uint8_t* b) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return buf;
}

std::optional<std::pair<std::string, std::string>> DNSParsingHelpers::parseQuery(std::span<const std::uint8_t> frame,
                                                                                  std::size_t messageStart) {
    if (frame.size() <= messageStart) return std::nullopt;
    if (frame.size() - messageStart < 2) {
        oslog::defaultLog().info("Agent DNS Parser: => Not enough data for transaction ID");
        return std::nullopt;
    }
    // A message with the response bit set answers something; it asks nothing.
    if (frame.size() - messageStart > 2 && (frame[messageStart + 2] & 0x80)) return std::nullopt;
    std::string id = transactionId(frame, messageStart);
    std::size_t position = messageStart + kHeaderLength;
    auto name = readName(frame, position, messageStart);
    if (!name) return std::nullopt;
    oslog::defaultLog().debug("Agent DNS Parser: => Successfully extracted hostname: %{public}@", *name);
    return std::pair{std::move(id), std::move(*name)};
}

std::optional<std::string> DNSParsingHelpers::readName(std::span<const std::uint8_t> frame, std::size_t& position,
                                                       std::size_t messageStart) {
    const std::size_t end = frame.size();
    if (position >= end) return std::nullopt;

    // A pointer is followed by reading on from where it points; the name read there counts as one more
    // label, which is why a followed pointer that leads to the root leaves a trailing dot. The loop stands
    // in for recursion so that a long chain of pointers cannot exhaust the stack.
    std::bitset<0x4000> followed;
    std::vector<std::string> labels;
    std::size_t pos = position;  // where the current level reads
    std::size_t* outer = &position; // the caller's position moves only while reading its own bytes
    bool followedPointerAfterLastLabel = false;
    auto finish = [&]() -> std::string {
        std::string name;
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (i) name += '.';
            name += labels[i];
        }
        if (!labels.empty() && followedPointerAfterLastLabel) name += '.';
        return name;
    };

    while (true) {
        std::size_t len = frame[pos];
        std::size_t next = pos + 1;
        if (next + len > end) {
            if (outer) *outer = next;
            return std::nullopt;
        }
        if (len == 0) {
            if (outer) *outer = next;
            return finish();
        }
        if ((len & 0xC0) == 0xC0) {
            if (next >= end) {
                if (outer) *outer = next;
                return std::nullopt;
            }
            std::size_t pointer = (len & 0x3F) << 8 | frame[next];
            if (outer) {
                *outer = next + 1;
                outer = nullptr;
            }
            if (followed.test(pointer)) return std::nullopt;
            followed.set(pointer);
            oslog::defaultLog().debug("Agent DNS Parser: => Handling compressed pointer offset: %{public}@",
                                      static_cast<unsigned>(pointer));
            pos = messageStart + pointer;
            if (pos >= end) return std::nullopt;
            followedPointerAfterLastLabel = true;
            continue;
        }
        if (!isValidUtf8(frame.data() + next, len)) {
            if (outer) *outer = next;
            return std::nullopt;
        }
        labels.emplace_back(reinterpret_cast<const char*>(frame.data() + next), len);
        followedPointerAfterLastLabel = false;
        pos = next + len;
        if (outer) *outer = pos;
        if (pos >= end) return std::nullopt;
    }
}

bool DNSParsingHelpers::skipName(std::size_t& position, std::size_t end, std::span<const std::uint8_t> frame) {
    if (end > frame.size()) end = frame.size();
    if (position >= end) return false;
    while (position < end) {
        std::uint8_t len = frame[position];
        if (len == 0) {
            position += 1;
            return true;
        }
        if ((len & 0xC0) == 0xC0) {
            if (position + 1 >= end) return false;
            position += 2;
            return true;
        }
        position += len + 1u;
        if (position >= end) return false;
    }
    return false;
}

std::optional<std::vector<std::pair<std::string, std::string>>>
DNSParsingHelpers::parseResponse(std::span<const std::uint8_t> frame, std::size_t messageStart,
                                 const PendingSnapshot& pending) {
    const std::size_t end = frame.size();
    if (end <= messageStart || end - messageStart < 3) return std::nullopt;
    // Only answers: a query carrying a pending id must not be read as the answer to it.
    if (!(frame[messageStart + 2] & 0x80)) return std::nullopt;
    std::string id = transactionId(frame, messageStart);
    if (!pending) {
        oslog::defaultLog().info("Agent Packet Filter: => No DNS query cache");
        return std::nullopt;
    }
    auto query = pending->find(id);
    if (query == pending->end()) {
        oslog::defaultLog().info("Agent Packet Filter: => No matching DNS query for transaction ID: %{public}@", id);
        return std::nullopt;
    }

    std::size_t position = messageStart + kHeaderLength;
    // The answer must be to the question we saw asked: otherwise anyone who guesses an id could put an
    // address of their choosing under a name that the user allows.
    auto question = readName(frame, position, messageStart);
    if (!question || !equalsIgnoringAsciiCase(*question, query->second)) {
        oslog::defaultLog().error(
            "Agent Packet Filter: => DNS response for transaction ID %{public}@ does not answer the pending query",
            id);
        return std::nullopt;
    }
    if (position + 4 > end) return std::nullopt;
    position += 4;

    std::vector<std::pair<std::string, std::string>> found;
    while (position < end) {
        // Owner name: stepped over, pointers not followed.
        std::size_t p = position;
        bool named = false;
        while (p < end) {
            std::uint8_t len = frame[p];
            if (len == 0) {
                p += 1;
                named = true;
                break;
            }
            if ((len & 0xC0) == 0xC0) {
                if (p + 1 >= end) return found;
                p += 2;
                named = true;
                break;
            }
            p += len + 1u;
            if (p >= end) return found;
        }
        if (!named || p + 10 > end) return found;
        std::uint16_t type = static_cast<std::uint16_t>(frame[p] << 8 | frame[p + 1]);
        std::uint16_t klass = static_cast<std::uint16_t>(frame[p + 2] << 8 | frame[p + 3]);
        std::size_t rdLength = static_cast<std::size_t>(frame[p + 8] << 8 | frame[p + 9]);
        std::size_t data = p + 10;
        std::size_t nextRecord = data + rdLength;
        if (nextRecord > end) return found;
        if (type == 28 && klass == 1 && rdLength == 16) {
            std::string text = expandedIPv6Text(frame.data() + data);
            oslog::defaultLog().debug("Agent Packet Filter: => Resolved IPv6 Address: %{public}@", text);
            found.emplace_back(std::move(text), id);
        } else if (type == 1 && klass == 1 && rdLength == 4) {
            std::string text = std::to_string(frame[data]) + "." + std::to_string(frame[data + 1]) + "." +
                               std::to_string(frame[data + 2]) + "." + std::to_string(frame[data + 3]);
            oslog::defaultLog().debug("Agent Packet Filter: => Resolved IPv4 Address: %{public}@", text);
            found.emplace_back(std::move(text), id);
        }
        position = nextRecord;
    }
    return found;
}

} // namespace tw
