#pragma once

#include <chrono>
#include <functional>

namespace tw::app {

/// The app's main queue: the Qt main thread. Bus replies, HTTPS completions and worker results are posted
/// here, so every store and view model changes on one thread; the main thread itself never waits on them.
/// Blocks posted from one thread run in the order they were posted. A block posted when there is no
/// application object, or after it has gone, is dropped.
class MainQueue {
public:
    using Block = std::function<void()>;

    /// Runs the block on the main thread at its next turn (also when called from the main thread).
    static void async(Block block);

    /// Runs the block on the main thread once the delay has passed.
    static void asyncAfter(std::chrono::milliseconds delay, Block block);

    /// True on the main thread.
    static bool isMainThread();
};

} // namespace tw::app
