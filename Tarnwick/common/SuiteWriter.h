#pragma once

// The app's one writer of its defaults suites. Every write of a suite is a whole-file replace flushed to disk,
// which may take tens of milliseconds on a busy machine, so the stores hand their changes to this serial worker
// instead of writing on the main thread. Changes run one after another in the order they were queued, so the
// writes of one store land in the order the store made them; whoever sends the suite to the extension queues its
// read here too, behind every change made before it.
//
// A change answers whether the suite wrote. A store that shows a change only once it is stored passes a `done`
// block, which runs on the main thread with that answer.

#include "platform/defaults/DefaultsSuite.h"
#include "platform/xpc/WorkQueue.h"

#include <functional>
#include <memory>

namespace tw::app {

class SuiteWriter {
public:
    /// Runs on the writer's thread; true when the suite wrote.
    using Change = std::function<bool(platform::DefaultsSuite&)>;
    /// Runs on the main thread with the change's answer.
    using Done = std::function<void(bool written)>;

    SuiteWriter();
    /// Makes the changes still queued, then stops the thread.
    ~SuiteWriter();
    SuiteWriter(const SuiteWriter&) = delete;
    SuiteWriter& operator=(const SuiteWriter&) = delete;

    /// The app's writer, used by every store and by the IPC client.
    static SuiteWriter& shared();

    /// Queues `change` of `suite` behind everything queued before it. Without a suite the change does not run
    /// and the answer is false. `done`, when given, runs on the main thread with the answer (not at all when the
    /// program has no application object).
    void write(std::shared_ptr<platform::DefaultsSuite> suite, Change change, Done done = {});
    /// Runs `work` on the writer's thread once everything queued before it has run.
    void async(std::function<void()> work);

    /// Runs `block` on the main thread once every write queued so far, and every write queued until then, has
    /// had its answer delivered: at once when none is outstanding. Main thread.
    void whenSettled(std::function<void()> block);
    /// Whether every queued write has had its answer delivered on the main thread.
    bool settled() const;
    /// Waits until everything queued has run on the writer's thread (answers still to be delivered on the main
    /// thread). Tests, benchmarks and quitting; never from the writer's thread.
    void drain();

private:
    struct State;
    std::shared_ptr<State> m_state; // shared with the answers posted to the main thread
    platform::WorkQueue m_queue{"com.tarnwick.app.suitewriter"};
};

} // namespace tw::app
