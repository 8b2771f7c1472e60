/*
 * Worker threads share one deque under one mutex: async appends and wakes a worker, and run takes
 * items from the front and executes them with the mutex released, so work may itself call async.
 * Counting the items in progress lets drain tell an empty deque from an idle queue. After shutdown
 * sets the stop flag, workers still empty the deque before they exit.
 */
#include "platform/xpc/WorkQueue.h"

namespace tw::platform {

WorkQueue::WorkQueue(std::string label, unsigned threads) : m_label(std::move(label)) {
    if (threads == 0) threads = 1;
    m_threads.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { run(); });
}

WorkQueue::~WorkQueue() {
    shutdown();
}

void WorkQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) return;
        m_items.push_back(std::move(work));
    }
    m_wake.notify_one();
}

void WorkQueue::drain() {
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_items.empty() && m_running == 0; });
}

void WorkQueue::shutdown() {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping && m_threads.empty()) return;
        m_stopping = true;
    }
    m_wake.notify_all();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        // Taken out under the lock but joined without it, because workers need the mutex to
        // finish.
        threads.swap(m_threads);
    }
    for (auto& thread : threads) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

void WorkQueue::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_items.empty(); });
        if (m_items.empty()) return; // stopping, and everything queued has run
        auto work = std::move(m_items.front());
        m_items.pop_front();
        ++m_running;
        lock.unlock();
        work();
        // Destroys the captures while unlocked and before the item counts as finished, so drain
        // does not return while they live.
        work = nullptr;
        lock.lock();
        --m_running;
        if (m_items.empty() && m_running == 0) m_idle.notify_all();
    }
}

} // namespace tw::platform
