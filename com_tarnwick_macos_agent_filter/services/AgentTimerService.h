#pragma once

// The extension's periodic refresh: 30 seconds after start, then every four hours, a tick
//   A. checks the update server for newer rules files once the rules are initialised (and tells the app when
//      a file was loaded), or, while they are not, tries the start-up load again;
//   B. posts the device report and syncs the cloud settings.
// The cloud reload that the app asks for runs the rules check, then the device report and the sync.
//
// A tick only starts its two tasks on the service's task queue and never waits for them, so a slow check
// never delays the next tick. A task whose run of the last tick has not ended yet is not started again: a slow
// server or a machine that woke from sleep gets one check, not a queue of them (each of which would announce
// the same rules again). Rules passes are serialised by the rules service; syncs by the cloud service.

#include "platform/xpc/WorkQueue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tw {

class RulesService;
class CloudService;

class AgentTimerService {
public:
    struct Intervals {
        std::chrono::milliseconds firstFire = std::chrono::seconds(30);
        std::chrono::milliseconds repeat = std::chrono::seconds(14400);
    };

    struct Parts {
        std::shared_ptr<RulesService> rules;
        std::shared_ptr<CloudService> cloud;
        /// Tells the app the rules state (AgentXPC::updateRulesStatus). None: nothing is sent.
        std::function<void(bool)> updateRulesStatus;
        Intervals intervals;
    };

    explicit AgentTimerService(Parts parts);
    /// Stops the timer and finishes the tasks under way.
    ~AgentTimerService();
    AgentTimerService(const AgentTimerService&) = delete;
    AgentTimerService& operator=(const AgentTimerService&) = delete;

    /// Starts the timer (once; a second call while it runs does nothing).
    void start();
    /// Stops the timer; tasks already started run to their end.
    void stop();
    bool isRunning() const;

    /// What the timer does on each fire: starts tasks A and B and returns.
    void tick();
    /// The app's reload request: starts one task that checks the rules, then reports the device and syncs.
    void startCloudReload();

    /// Waits until the tasks started so far have ended (tests, shutdown).
    void drain();

private:
    void run();
    void rulesTask();

    Parts m_parts;
    /// A tick's task started and not ended yet.
    std::atomic<bool> m_rulesUnderWay{false};
    std::atomic<bool> m_syncUnderWay{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_timer;
    // Last: destroyed first, while the services above still stand.
    platform::WorkQueue m_tasks{"com.tarnwick.macos.agent.timer.tasks", 2};
};

} // namespace tw
