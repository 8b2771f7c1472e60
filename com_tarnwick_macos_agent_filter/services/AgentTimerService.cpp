/*
 * Runs one thread that sleeps until a deadline and then queues two independent tasks, a rules pass
 * and a device report with settings sync. The mutex guards the thread handle and the stop flag,
 * while two atomic flags keep a task from being queued again before its last run ends. Stopping
 * ends only the thread; queued tasks are waited for separately.
 */
#include "com_tarnwick_macos_agent_filter/services/AgentTimerService.h"

#include "com_tarnwick_macos_agent_filter/services/CloudService.h"
#include "com_tarnwick_macos_agent_filter/services/RulesService.h"
#include "platform/oslog/OSLog.h"

#include <pthread.h>

namespace tw {

namespace {

const oslog::Logger& log() {
    return oslog::defaultLog();
}

} // namespace

AgentTimerService::AgentTimerService(Parts parts) : m_parts(std::move(parts)) {}

// The timer thread ends first, so no tick can still be queueing tasks when the queue shuts down.
AgentTimerService::~AgentTimerService() {
    stop();
    m_tasks.shutdown();
}

void AgentTimerService::start() {
    std::lock_guard lock(m_mutex);
    if (m_timer.joinable()) return;
    log().info("Agent: Starting Timer");
    m_stopping = false;
    m_timer = std::thread([this] { run(); });
}

// Moves the thread out under the lock but joins it unlocked: run() needs the mutex to finish, so
// joining while holding it would deadlock. A second call finds nothing to join.
void AgentTimerService::stop() {
    std::thread timer;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        timer = std::move(m_timer);
    }
    m_wake.notify_all();
    if (timer.joinable()) timer.join();
}

bool AgentTimerService::isRunning() const {
    std::lock_guard lock(m_mutex);
    return m_timer.joinable() && !m_stopping;
}

void AgentTimerService::run() {
    pthread_setname_np(pthread_self(), "agent.timer");
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + m_parts.intervals.firstFire;
    std::unique_lock lock(m_mutex);
    while (!m_wake.wait_until(lock, next, [this] { return m_stopping; })) {
        lock.unlock();
        tick();
        lock.lock();
        // Counts from the previous deadline, not from now, so fires do not drift: with the default
        // intervals they fall 30, 14430 and 28830 seconds after the start.
        next += m_parts.intervals.repeat;
        // Fires missed while the machine slept are not made up one by one: the next comes at once.
        if (next < Clock::now()) next = Clock::now();
    }
}

void AgentTimerService::tick() {
    // The exchange tests and sets the flag in one step, so two concurrent ticks cannot both start
    // the task.
    if (!m_rulesUnderWay.exchange(true)) {
        m_tasks.async([this] {
            rulesTask();
            m_rulesUnderWay = false;
        });
    } else {
        log().info("Agent: Timer: the last rules check has not ended, not starting another");
    }
    if (!m_syncUnderWay.exchange(true)) {
        m_tasks.async([this] {
            if (m_parts.cloud) {
                m_parts.cloud->collectDevice();
                m_parts.cloud->syncSettings();
            }
            m_syncUnderWay = false;
        });
    } else {
        log().info("Agent: Timer: the last settings sync has not ended, not starting another");
    }
}

void AgentTimerService::rulesTask() {
    auto& rules = m_parts.rules;
    if (!rules) return;
    bool loaded = false;
    if (rules->rulesInitialized()) {
        log().info("Agent: Timer Checking for Rules Update");
        loaded = rules->checkForUpdates();
    } else {
        // The start-up load failed (or has not finished): try it again rather than leave the filter bare.
        log().info("Agent: Timer retrying the rules start-up");
        loaded = rules->initRules();
    }
    if (loaded && m_parts.updateRulesStatus) m_parts.updateRulesStatus(true);
}

// Neither reads nor sets the under-way flags, so a reload is queued even while a tick's tasks run.
void AgentTimerService::startCloudReload() {
    m_tasks.async([this] {
        log().info("Agent: Reloading Rules and Settings");
        if (m_parts.rules && m_parts.rules->checkForUpdates() && m_parts.updateRulesStatus)
            m_parts.updateRulesStatus(true);
        if (m_parts.cloud) {
            m_parts.cloud->collectDevice();
            m_parts.cloud->syncSettings();
        }
    });
}

// The queue goes first, because its tasks may still hand work to the cloud service.
void AgentTimerService::drain() {
    m_tasks.drain();
    if (m_parts.cloud) m_parts.cloud->drain();
}

} // namespace tw
