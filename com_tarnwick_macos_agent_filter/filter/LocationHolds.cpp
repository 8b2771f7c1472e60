/*
 * Keeps the decisions of flows that wait for an address lookup in one group per address, and runs
 * them on a worker thread. The end of the lookup or the group's deadline moves the whole group to
 * the ready queue, which run() empties in order with the mutex released. The shared state sits
 * behind that mutex and in a shared_ptr, because a lookup may end after this object has gone.
 * releaseAll() takes whatever still waits and runs it on the calling thread; the destructor does
 * so before it stops the worker.
 */
#include "com_tarnwick_macos_agent_filter/filter/LocationHolds.h"

#include "platform/oslog/OSLog.h"

#include <pthread.h>

namespace tw {

namespace {

/// Addresses remembered as slow; past this many (lookups that never told their end) the memory starts over.
constexpr std::size_t kRanOutLimit = 4096;

} // namespace

LocationHolds::LocationHolds(Waiter waiter, Options options)
    : m_waiter(std::move(waiter)), m_options(options), m_state(std::make_shared<State>()) {
    // Started last, as run() uses m_state from its first lines.
    m_thread = std::thread([this] { run(); });
}

LocationHolds::~LocationHolds() {
    releaseAll();
    {
        // Set under the mutex so that the worker cannot miss it between its loop test and its
        // wait. The mutex is free again before the join, since the worker needs it to leave that
        // wait.
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->wake.notify_all();
    m_thread.join();
}

bool LocationHolds::hold(const std::string& address, Decide decide) {
    bool fresh = false;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->ranOut.contains(address)) return false;
        if (m_state->held >= m_options.limit) {
            ++m_state->counters.overLimit;
            // One line per crowded spell: the flag is cleared when no flow is held any more, not
            // as soon as the count drops below the limit.
            if (!m_state->limitLogged) {
                m_state->limitLogged = true;
                oslog::defaultLog().notice("Agent: %ld flows wait for the location of their address, the most "
                                           "that may: others are decided without it meanwhile",
                                           m_state->held);
            }
            return false;
        }
        auto [it, inserted] = m_state->groups.try_emplace(address);
        // The first flow sets the deadline for the group. With a bound of 2000 ms, a flow that
        // joins after 1500 ms waits 500 ms at most.
        if (inserted) it->second.deadline = std::chrono::steady_clock::now() + m_options.bound;
        it->second.flows.push_back(std::move(decide));
        ++m_state->held;
        ++m_state->counters.held;
        fresh = inserted;
    }
    // Only the flow that opened the group asks for the lookup's end. This runs without the mutex,
    // because ended() takes it and a waiter that calls back at once would deadlock.
    if (fresh) {
        m_state->wake.notify_all(); // a new deadline
        std::weak_ptr<State> weak = m_state;
        const bool waiting = m_waiter && m_waiter(address, [weak, address](bool located) {
                                 if (auto state = weak.lock()) state->ended(address, located);
                             });
        // The lookup ended in the meantime: the flows are decided on what it found.
        if (!waiting) m_state->ended(address, true);
    }
    return true;
}

void LocationHolds::State::ended(const std::string& address, bool located) {
    std::size_t count = 0;
    {
        std::lock_guard lock(mutex);
        // Done even when no group is left, as after a hold that ran out: from here on flows to
        // this address can be held again.
        ranOut.erase(address);
        auto it = groups.find(address);
        if (it == groups.end()) return;
        count = it->second.flows.size();
        held -= count;
        counters.resolved += count;
        if (held == 0) limitLogged = false;
        // Written before the flows can go, so the line comes first in the log as it does for a bound that ran
        // out; a failed address rests afterwards, so this is rare.
        if (!located) {
            oslog::defaultLog().notice("Agent: The location of %{public}@ could not be found: letting %ld waiting "
                                       "flows through",
                                       address, count);
        }
        ready.push_back(Batch{Outcome::resolved, std::move(it->second.flows)});
        groups.erase(it);
    }
    wake.notify_all();
}

void LocationHolds::run() {
    pthread_setname_np(pthread_self(), "tw-geo-holds");
    State& s = *m_state;
    std::unique_lock lock(s.mutex);
    while (!s.stopping) {
        if (!s.ready.empty()) {
            Batch batch = std::move(s.ready.front());
            s.ready.pop_front();
            // Tells releaseAll() that decisions are under way while the mutex is free. A `decide`
            // run here must not call releaseAll(), which would wait for itself.
            s.busy = true;
            lock.unlock();
            for (auto& decide : batch.flows)
                decide(batch.outcome);
            lock.lock();
            s.busy = false;
            s.idle.notify_all();
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        auto next = std::chrono::steady_clock::time_point::max();
        std::vector<std::pair<std::string, std::size_t>> expired;
        for (auto it = s.groups.begin(); it != s.groups.end();) {
            if (it->second.deadline <= now) {
                // Flows to this address that come while the same lookup still runs pass at once.
                if (s.ranOut.size() >= kRanOutLimit) s.ranOut.clear();
                s.ranOut.insert(it->first);
                const std::size_t count = it->second.flows.size();
                s.held -= count;
                s.counters.ranOut += count;
                expired.emplace_back(it->first, count);
                // Only queued here; the next pass of the loop decides them.
                s.ready.push_back(Batch{Outcome::ranOut, std::move(it->second.flows)});
                it = s.groups.erase(it);
            } else {
                next = std::min(next, it->second.deadline);
                ++it;
            }
        }
        if (!expired.empty()) {
            if (s.held == 0) s.limitLogged = false;
            lock.unlock();
            for (const auto& [address, count] : expired) {
                oslog::defaultLog().notice("Agent: The location of %{public}@ was not known within %ld ms: letting "
                                           "%ld waiting flows through",
                                           address, static_cast<long>(m_options.bound.count()), count);
            }
            lock.lock();
            // The state may have changed while the mutex was free for logging, so everything is
            // looked at afresh.
            continue;
        }
        // With no group there is no deadline, and the worker sleeps until it is woken. A wake
        // without cause is harmless, as the loop checks the state again.
        if (next == std::chrono::steady_clock::time_point::max()) {
            s.wake.wait(lock);
        } else {
            s.wake.wait_until(lock, next);
        }
    }
}

void LocationHolds::releaseAll() {
    std::vector<Decide> flows;
    {
        std::unique_lock lock(m_state->mutex);
        for (auto& [address, group] : m_state->groups) {
            for (auto& f : group.flows)
                flows.push_back(std::move(f));
        }
        // Counted before the ready batches are added: those flows were already counted as resolved
        // or ran out.
        m_state->counters.released += flows.size();
        // Flows whose lookup has ended but which are not decided yet go the same way.
        for (auto& batch : m_state->ready) {
            for (auto& f : batch.flows)
                flows.push_back(std::move(f));
        }
        m_state->groups.clear();
        m_state->ready.clear();
        m_state->ranOut.clear();
        m_state->held = 0;
        m_state->limitLogged = false;
        // A batch being decided finishes first: its verdicts go out before the caller goes on.
        m_state->idle.wait(lock, [&] { return !m_state->busy; });
    }
    if (!flows.empty()) {
        oslog::defaultLog().notice("Agent: %ld flows waiting for the location of their address let go", flows.size());
    }
    // Runs after the mutex is released, so a `decide` may call back into this object.
    for (auto& decide : flows)
        decide(Outcome::released);
}

std::size_t LocationHolds::heldCount() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->held;
}

LocationHolds::Counters LocationHolds::counters() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->counters;
}

} // namespace tw
