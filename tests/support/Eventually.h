#pragma once

// Waiting, bounded, for something another thread or process does.

#include <chrono>
#include <thread>

namespace tw::testing {

/// Asks `condition` every few milliseconds until it holds or `timeout` has passed; whether it held at last.
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace tw::testing
