/*
 * The pending map sits behind a shared pointer guarded by a reader-writer lock, so a snapshot
 * costs one pointer copy and a later write leaves it unchanged.
 */
#include "com_tarnwick_macos_agent_filter/filter/DNSQuery.h"

namespace tw {

std::atomic<bool> packetFilterStopping{false};

void FrameGroup::enter() {
    std::lock_guard lock(m_mutex);
    ++m_count;
}

void FrameGroup::leave() {
    std::lock_guard lock(m_mutex);
    // With two frames inside, the first leave brings the count to 1 and wakes nobody; the second
    // reaches 0 and wakes the waiting stop.
    if (--m_count == 0) m_idle.notify_all();
}

void FrameGroup::wait() {
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_count == 0; });
}

DNSQuery& DNSQuery::shared() {
    static DNSQuery instance;
    return instance;
}

PendingQueries& DNSQuery::writable() {
    // Snapshots handed out stay as they were: a map that someone still holds is copied before it changes.
    if (m_pending.use_count() > 1) m_pending = std::make_shared<PendingQueries>(*m_pending);
    return *m_pending;
}

void DNSQuery::addPending(const std::string& transactionId, const std::string& hostname) {
    if (packetFilterStopping) return;
    std::unique_lock lock(m_mutex);
    writable()[transactionId] = hostname;
}

PendingSnapshot DNSQuery::pendingSnapshot() const {
    std::shared_lock lock(m_mutex);
    return m_pending;
}

std::optional<std::string> DNSQuery::pendingHostname(const std::string& transactionId) const {
    std::shared_lock lock(m_mutex);
    auto it = m_pending->find(transactionId);
    if (it == m_pending->end()) return std::nullopt;
    return it->second;
}

void DNSQuery::removePending(const std::string& transactionId) {
    if (packetFilterStopping) return;
    std::unique_lock lock(m_mutex);
    // Looking first keeps an unknown id from copying a map that a snapshot still shares.
    if (m_pending->count(transactionId)) writable().erase(transactionId);
}

void DNSQuery::clearPending() {
    std::unique_lock lock(m_mutex);
    // Swapping in a new map leaves held snapshots intact. The stop flag is not checked here,
    // because the stop itself calls this with the flag set.
    m_pending = std::make_shared<PendingQueries>();
}

} // namespace tw
