#pragma once

// An X server of a test's own (Xvfb), on a display number it picks itself; stopped when the object goes.

#include "tests/support/ChildProcess.h"

#include <memory>
#include <string>

namespace tw::test {

class VirtualDisplay {
public:
    /// Starts Xvfb with one 1280 x 800 screen and waits until it serves. Nothing (with the reason in `whyNot`) when
    /// Xvfb is missing or does not start.
    static std::unique_ptr<VirtualDisplay> start(std::string* whyNot = nullptr);
    ~VirtualDisplay();

    /// ":N", for DISPLAY.
    const std::string& display() const { return m_display; }

private:
    VirtualDisplay() = default;
    std::unique_ptr<ChildProcess> m_server;
    std::string m_display;
};

} // namespace tw::test
