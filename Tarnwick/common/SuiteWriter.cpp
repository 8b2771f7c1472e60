/*
 * Runs changes of defaults suites on a serial worker queue and returns their answers through the
 * main queue. A counter under a mutex tracks each write from queuing until its answer is
 * delivered; when it falls to zero, the blocks parked by whenSettled run. Work queued with async
 * shares the order of the writes but is not counted.
 */
#include "Tarnwick/common/SuiteWriter.h"

#include "Tarnwick/common/MainQueue.h"
#include "platform/oslog/OSLog.h"

#include <QCoreApplication>

#include <exception>
#include <mutex>
#include <vector>

namespace tw::app {

struct SuiteWriter::State {
    std::mutex mutex;
    int outstanding = 0; // writes queued whose answer has not been delivered yet
    std::vector<std::function<void()>> whenSettled;

    void answered() {
        std::vector<std::function<void()>> blocks;
        {
            std::lock_guard lock(mutex);
            // With two writes outstanding, the first answer lowers the count to 1 and stops here;
            // the second reaches 0 and releases the blocks.
            if (--outstanding > 0) return;
            blocks.swap(whenSettled);
        }
        // Run without the lock, because a block may itself call write or whenSettled, which take
        // the same mutex.
        for (auto& block : blocks)
            block();
    }
};

SuiteWriter::SuiteWriter() : m_state(std::make_shared<State>()) {}

SuiteWriter::~SuiteWriter() {
    m_queue.shutdown();
}

SuiteWriter& SuiteWriter::shared() {
    // Lives as long as the program: stores made on first use may write until the very end.
    static SuiteWriter* writer = new SuiteWriter();
    return *writer;
}

void SuiteWriter::write(std::shared_ptr<platform::DefaultsSuite> suite, Change change, Done done) {
    {
        std::lock_guard lock(m_state->mutex);
        // Counted before queuing, so the worker cannot deliver an answer for a write not yet
        // counted, and settled() is false as soon as write returns.
        ++m_state->outstanding;
    }
    m_queue.async([state = m_state, suite = std::move(suite), change = std::move(change), done = std::move(done)] {
        bool written = false;
        if (suite && change) {
            try {
                written = change(*suite);
            } catch (const std::exception& e) {
                // A throwing change keeps the answer false and still goes on to be answered;
                // otherwise the count would never return to zero.
                oslog::defaultLog().error("Defaults: a change of %{public}s failed: %{public}s", suite->path().string(),
                                          e.what());
            }
        }
        // MainQueue would drop the block without an application object and leave the count raised.
        // So the write is settled on this thread, and done is not called.
        if (!QCoreApplication::instance()) {
            state->answered(); // nobody to answer on the main thread
            return;
        }
        MainQueue::async([state, done, written] {
            // Runs before the count drops: if done queues a follow-up write, the count goes from 1
            // to 2 and back to 1, so settled blocks wait for that write too.
            if (done) done(written);
            state->answered();
        });
    });
}

void SuiteWriter::async(std::function<void()> work) {
    m_queue.async(std::move(work));
}

void SuiteWriter::whenSettled(std::function<void()> block) {
    if (!block) return;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->outstanding > 0) {
            m_state->whenSettled.push_back(std::move(block));
            return;
        }
    }
    block();
}

bool SuiteWriter::settled() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->outstanding == 0;
}

void SuiteWriter::drain() {
    m_queue.drain();
}

} // namespace tw::app
