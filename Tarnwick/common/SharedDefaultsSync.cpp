/*
 * Keeps one replaceable callback behind a mutex and runs it on the thread of whoever asks for an
 * update.
 */
#include "Tarnwick/common/SharedDefaultsSync.h"

#include <mutex>

namespace tw::app {

namespace {
std::mutex g_mutex;
std::function<void()> g_updater;
} // namespace

void installSharedDefaultsUpdater(std::function<void()> updater) {
    std::lock_guard lock(g_mutex);
    g_updater = std::move(updater);
}

void updateSharedDefaults() {
    std::function<void()> updater;
    {
        std::lock_guard lock(g_mutex);
        // Calling a copy after the lock is released lets the updater install another one without
        // deadlock, and a replacement meanwhile cannot destroy it mid-call.
        updater = g_updater;
    }
    if (updater) updater();
}

} // namespace tw::app
