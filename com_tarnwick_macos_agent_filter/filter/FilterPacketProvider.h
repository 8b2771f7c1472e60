#pragma once

// The packet filter: sees the frames of Wi-Fi, wired and loopback interfaces that carry DNS, and feeds the
// queries and answers to the name cache so that the flow filter can name the host behind an address. It
// never holds or refuses a frame.

#include "com_tarnwick_macos_agent_filter/filter/DNSCacheService.h"
#include "com_tarnwick_macos_agent_filter/filter/DNSParsingHelpers.h"
#include "com_tarnwick_macos_agent_filter/filter/DNSQuery.h"
#include "platform/netext/FrameCapture.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tw {

enum class PacketVerdict { allow };

class FilterPacketProvider {
public:
    /// `capture` delivers the frames once started; none: frames are only those handed to handlePacket.
    explicit FilterPacketProvider(platform::FrameCapture* capture = nullptr, DNSQuery& queries = DNSQuery::shared(),
                                  DNSCacheService& cache = DNSCacheService::shared());

    /// Clears the stopping flag and starts the frame capture. The completion gets the capture's error, if
    /// any (the flow filter then decides without names learnt from DNS).
    void startFilter(const std::function<void(std::optional<std::string>)>& completion);

    /// Sets the stopping flag, waits for the frames under examination, empties the pending queries and the
    /// name cache, then calls the completion.
    void stopFilter(const std::function<void()>& completion);

    /// Examines one frame; always allows it.
    PacketVerdict handlePacket(platform::InterfaceType type, std::span<const std::uint8_t> frame);

private:
    /// Files the addresses of an answer to the query for `name` in the name cache.
    void fileAnswers(const std::string& name, const std::vector<DNSAnswer>& answers);

    platform::FrameCapture* m_capture;
    DNSQuery& m_queries;
    DNSCacheService& m_cache;
};

} // namespace tw
