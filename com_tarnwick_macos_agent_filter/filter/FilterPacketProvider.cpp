/*
 * Watches DNS traffic to learn which names addresses belong to, and lets every frame through. A
 * query to port 53 leaves its name in the pending map; the response from port 53 is matched to it
 * by transaction id, its addresses go to the name cache and the pending entry is removed. The stop
 * flag and the frame group, both shared with the pending queries, let a stop wait for frames in
 * progress before it empties both stores.
 */
#include "com_tarnwick_macos_agent_filter/filter/FilterPacketProvider.h"

#include "com_tarnwick_macos_agent_filter/filter/PacketParsingHelper.h"
#include "platform/oslog/OSLog.h"

#include <algorithm>

namespace tw {

using platform::InterfaceType;

FilterPacketProvider::FilterPacketProvider(platform::FrameCapture* capture, DNSQuery& queries,
                                           DNSCacheService& cache)
    : m_capture(capture), m_queries(queries), m_cache(cache) {}

void FilterPacketProvider::startFilter(const std::function<void(std::optional<std::string>)>& completion) {
    oslog::defaultLog().info("Agent: Packet Filter => Packet Filtering Started");
    // Cleared before the capture starts, since frames arriving while the flag is still set would
    // be ignored.
    packetFilterStopping = false;
    std::optional<std::string> error;
    // With no capture, or one already running, nothing is started and the completion gets no
    // error.
    if (m_capture && !m_capture->isRunning()) {
        error = m_capture->start([this](std::span<const std::uint8_t> frame, InterfaceType type) {
            handlePacket(type, frame);
        });
        if (error) oslog::defaultLog().error("Agent: Packet Filter => Cannot capture frames: %{public}@", *error);
    }
    if (completion) completion(error);
}

void FilterPacketProvider::stopFilter(const std::function<void()>& completion) {
    oslog::defaultLog().info("Agent: => Packet Filtering Stopped");
    // The order matters: the flag turns new frames away, the capture ends, and the wait lets
    // frames already inside finish. Clearing before the wait would let such a frame put entries
    // back.
    packetFilterStopping = true;
    if (m_capture) m_capture->stop();
    m_queries.dispatchGroup().wait();
    m_queries.clearPending();
    m_cache.clear();
    oslog::defaultLog().info("Agent: => Packet Filtering Clean up finished, stopping filter");
    if (completion) completion();
}

void FilterPacketProvider::fileAnswers(const std::string& name, const std::vector<DNSAnswer>& answers) {
    const bool plain =
        std::all_of(answers.begin(), answers.end(), [](const DNSAnswer& a) { return a.names.size() == 1; });
    if (plain) {
        // Every address stands for the asked name alone: one object for the whole answer.
        std::vector<std::string> addresses;
        addresses.reserve(answers.size());
        for (const auto& a : answers) addresses.push_back(a.address);
        m_cache.store(name, addresses);
        return;
    }
    // One answer with two names is enough to come here, and then every address is stored with its
    // own list, even those that have a single name.
    for (const auto& a : answers) m_cache.storeNames(a.address, a.names);
}

PacketVerdict FilterPacketProvider::handlePacket(InterfaceType type, std::span<const std::uint8_t> frame) {
    if (packetFilterStopping) {
        oslog::defaultLog().debug("Agent: Packet Filter => Ignoring packet as filter is stopping");
        return PacketVerdict::allow;
    }
    // Wi-Fi and wired interfaces, and loopback, where programs get their answers from a local stub resolver.
    if (type != InterfaceType::wifi && type != InterfaceType::wiredEthernet && type != InterfaceType::loopback) {
        return PacketVerdict::allow;
    }
    if (frame.size() < 42) {
        oslog::defaultLog().info("Agent: Packet Filter => Packet too small, ignoring");
        return PacketVerdict::allow;
    }
    auto info = PacketParsingHelper::parseFrame(frame);
    // DNS over TCP has no 8-byte UDP header in front of the message; reading it as one gives garbage.
    if (!info || info->protocolNumber != 17) return PacketVerdict::allow;

    FrameGroup& group = m_queries.dispatchGroup();
    // Every path from here must reach the leave below, or the stop would wait forever; the returns
    // above come before the count is raised.
    group.enter();
    // With the transport header at offset 34, the DNS message starts at 42.
    const std::size_t messageStart = info->transportOffset + 8;
    if (info->destinationPort == 53) {
        if (auto query = DNSParsingHelpers::parseQuery(frame, messageStart)) {
            m_queries.addPending(query->first, query->second);
        }
    }
    if (info->sourcePort == 53) {
        PendingSnapshot snapshot;
        // Stays null if a stop has begun since the check at the top. Parsing works on the
        // snapshot, so the map's lock is not held meanwhile.
        if (!packetFilterStopping) snapshot = m_queries.pendingSnapshot();
        if (!snapshot) {
            oslog::defaultLog().error("Agent: Packet Filter => Failed to get copy of pending DNS Queries");
        } else if (auto answers = DNSParsingHelpers::parseResponse(frame, messageStart, snapshot)) {
            std::string transactionId = answers->empty() ? std::string() : answers->back().transactionId;
            // A stop may have begun during parsing, so the flag is read again before the cache is
            // written.
            if (!packetFilterStopping) {
                // The live map is asked, not the snapshot: if another frame has already settled
                // this id, no name is found and nothing is filed twice.
                if (auto name = m_queries.pendingHostname(transactionId)) {
                    fileAnswers(*name, *answers);
                    m_queries.removePending(transactionId);
                }
            }
        }
    }
    group.leave();
    return PacketVerdict::allow;
}

} // namespace tw
