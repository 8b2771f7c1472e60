#pragma once

// A queue of work items run by a fixed set of threads of its own: with one thread a serial queue (items run
// one after another in the order queued), with several a concurrent one. Handlers of bus calls hop onto a
// queue so that the bus thread never waits on files or locks.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tw::platform {

class WorkQueue {
public:
    explicit WorkQueue(std::string label, unsigned threads = 1);
    /// Runs what is queued, then joins the threads.
    ~WorkQueue();

    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    const std::string& label() const { return m_label; }

    /// Queues one item. After shutdown the item is dropped.
    void async(std::function<void()> work);
    /// Waits until the queue is idle: nothing queued, nothing running (not from one of the queue's own threads).
    void drain();
    /// Runs what is queued, joins the threads and drops later items.
    void shutdown();

private:
    void run();

    std::string m_label;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_items;
    std::size_t m_running = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

} // namespace tw::platform
