#include "com_tarnwick_macos_agent_filter/filter/DNSParsingHelpers.h"

#include "platform/oslog/OSLog.h"

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <iterator>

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

/// A name as the chain compares it: ASCII letters folded, without a trailing dot.
std::string chainKey(std::string_view name) {
    if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
    std::string key(name);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

/// Decodes the name at `at` as resolvers do: labels joined by dots, compression pointers followed (each at
/// most once, so a loop ends the read). Nothing for a name that runs off the message, holds bytes that are
/// not UTF-8 or is longer than a name can be. Used for the owners and targets of alias chains, whose
/// pointers may sit close to the message's end.
std::optional<std::string> readWireName(std::span<const std::uint8_t> frame, std::size_t at, std::size_t messageStart) {
    std::bitset<0x4000> followed;
    std::string name;
    while (at < frame.size()) {
        const std::uint8_t len = frame[at];
        if (len == 0) return name;
        if ((len & 0xC0) == 0xC0) {
            if (at + 1 >= frame.size()) return std::nullopt;
            const std::size_t pointer = (len & 0x3F) << 8 | frame[at + 1];
            if (followed.test(pointer)) return std::nullopt;
            followed.set(pointer);
            at = messageStart + pointer;
            continue;
        }
        if ((len & 0xC0) != 0 || at + 1 + len > frame.size() || !isValidUtf8(frame.data() + at + 1, len))
            return std::nullopt;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(frame.data() + at + 1), len);
        if (name.size() > 255) return std::nullopt;
        at += 1 + len;
    }
    return std::nullopt;
}

/// Where one resource record of a response lies.
struct RecordSpan {
    std::size_t owner; // first byte of the owner name
    std::uint16_t type;
    std::uint16_t klass;
    std::size_t data; // first byte of the data
    std::size_t length;
};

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
    for (auto b : bytes)
        out.push_back({kHex[b >> 4], kHex[b & 0xf]});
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
    std::size_t pos = position;     // where the current level reads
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

std::optional<std::vector<DNSAnswer>> DNSParsingHelpers::parseResponse(std::span<const std::uint8_t> frame,
                                                                       std::size_t messageStart,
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
            "Agent Packet Filter: => DNS response for transaction ID %{public}@ does not answer the pending query", id);
        return std::nullopt;
    }
    if (position + 4 > end) return std::nullopt;
    position += 4;

    // Walk the records first (every section alike); a record cut short ends the walk with those before it.
    std::vector<RecordSpan> records;
    bool aliases = false;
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
                if (p + 1 >= end) break;
                p += 2;
                named = true;
                break;
            }
            p += len + 1u;
        }
        if (!named || p + 10 > end) break;
        RecordSpan r{position, static_cast<std::uint16_t>(frame[p] << 8 | frame[p + 1]),
                     static_cast<std::uint16_t>(frame[p + 2] << 8 | frame[p + 3]), p + 10,
                     static_cast<std::size_t>(frame[p + 8] << 8 | frame[p + 9])};
        if (r.data + r.length > end) break;
        aliases = aliases || (r.type == 5 && r.klass == 1);
        records.push_back(r);
        position = r.data + r.length;
    }

    // The chain from the asked name through the aliases, and the folded key of each of its names.
    std::vector<std::string> chain{query->second};
    std::vector<std::string> keys{chainKey(query->second)};
    auto ownerKey = [&](const RecordSpan& r) -> std::optional<std::string> {
        auto owner = readWireName(frame, r.owner, messageStart);
        if (!owner) return std::nullopt;
        return chainKey(*owner);
    };
    if (aliases) {
        while (chain.size() < kMaxChainNames) {
            std::optional<std::string> target;
            for (const auto& r : records) {
                if (r.type != 5 || r.klass != 1 || ownerKey(r) != keys.back()) continue;
                target = readWireName(frame, r.data, messageStart);
                if (target) break;
            }
            if (!target || target->empty()) break;
            std::string key = chainKey(*target);
            if (std::find(keys.begin(), keys.end(), key) != keys.end()) break; // a loop
            oslog::defaultLog().debug("Agent DNS Parser: => Alias %{public}@ for %{public}@", *target, chain.back());
            chain.push_back(std::move(*target));
            keys.push_back(std::move(key));
        }
    }

    auto dotted = [&](std::size_t at) {
        return std::to_string(frame[at]) + "." + std::to_string(frame[at + 1]) + "." + std::to_string(frame[at + 2]) +
               "." + std::to_string(frame[at + 3]);
    };
    std::vector<DNSAnswer> found;
    for (const auto& r : records) {
        std::string text;
        // A connection to an IPv4-mapped address (::ffff:a.b.c.d) leaves as IPv4 to a.b.c.d: the answer is
        // filed under that address as well, so that the flow finds its name.
        std::string mapped;
        if (r.type == 28 && r.klass == 1 && r.length == 16) {
            text = expandedIPv6Text(frame.data() + r.data);
            oslog::defaultLog().debug("Agent Packet Filter: => Resolved IPv6 Address: %{public}@", text);
            static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
            if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), frame.begin() + r.data)) {
                mapped = dotted(r.data + 12);
                oslog::defaultLog().debug("Agent Packet Filter: => IPv4-mapped Address: %{public}@", mapped);
            }
        } else if (r.type == 1 && r.klass == 1 && r.length == 4) {
            text = dotted(r.data);
            oslog::defaultLog().debug("Agent Packet Filter: => Resolved IPv4 Address: %{public}@", text);
        } else {
            continue;
        }
        // Without aliases every address stands for the asked name alone.
        std::size_t names = chain.size();
        if (chain.size() > 1) {
            if (auto key = ownerKey(r)) {
                auto at = std::find(keys.begin(), keys.end(), *key);
                if (at != keys.end()) names = static_cast<std::size_t>(at - keys.begin()) + 1;
            }
        }
        found.push_back(DNSAnswer{std::move(text), id,
                                  std::vector<std::string>(chain.begin(), chain.begin() + static_cast<long>(names))});
        if (!mapped.empty()) {
            found.push_back(DNSAnswer{std::move(mapped), id, found.back().names});
        }
    }
    return found;
}

} // namespace tw
