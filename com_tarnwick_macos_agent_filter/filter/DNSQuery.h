#pragma once

// The DNS queries seen going out and not answered yet, by transaction id. The packet filter adds a query's
// question name when it sees the query and takes it again when the answer comes; the stop of the packet
// filter empties the map once every frame still being examined has finished.

#include "com_tarnwick_macos_agent_filter/filter/DNSParsingHelpers.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace tw {

/// Set from the moment the packet filter begins to stop until it starts again; frames met meanwhile are
/// ignored and the pending map is not written.
extern std::atomic<bool> packetFilterStopping;

/// Counts the frames under examination so that the stop can wait for them.
class FrameGroup {
public:
    void enter();
    void leave();
    /// Waits until no frame is under examination.
    void wait();

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_count = 0;
};

class DNSQuery {
public:
    /// The process's instance.
    static DNSQuery& shared();

    /// Remembers a query (replacing an earlier one with the same id); nothing while the filter stops.
    void addPending(const std::string& transactionId, const std::string& hostname);
    /// An unchanging copy of the pending queries, cheap to take.
    PendingSnapshot pendingSnapshot() const;
    std::optional<std::string> pendingHostname(const std::string& transactionId) const;
    /// Forgets a query; nothing while the filter stops.
    void removePending(const std::string& transactionId);
    void clearPending();

    FrameGroup& dispatchGroup() { return m_group; }

private:
    PendingQueries& writable(); // with m_mutex held exclusively

    mutable std::shared_mutex m_mutex;
    std::shared_ptr<PendingQueries> m_pending = std::make_shared<PendingQueries>();
    FrameGroup m_group;
};

} // namespace tw
