#include "tests/support/VirtualDisplay.h"

#include <csignal>
#include <filesystem>

namespace tw::test {

std::unique_ptr<VirtualDisplay> VirtualDisplay::start(std::string* whyNot) {
    auto fail = [whyNot](const std::string& why) -> std::unique_ptr<VirtualDisplay> {
        if (whyNot) *whyNot = why;
        return nullptr;
    };
    if (!std::filesystem::exists("/usr/bin/Xvfb")) return fail("Xvfb is not installed");
    // Owned from here on, so each failure return below runs the destructor, which sends SIGTERM to
    // a server that did start and waits for it.
    std::unique_ptr<VirtualDisplay> display(new VirtualDisplay);
    // -displayfd: Xvfb picks a free display and writes its number to descriptor 3 once it accepts clients.
    display->m_server = ChildProcess::start(
        {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {}, 3);
    if (!display->m_server) return fail("Xvfb did not start");
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < deadline;) {
        for (const auto& line : display->m_server->linesStartingWith("")) {
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                display->m_display = ":" + line;
                return display;
            }
        }
        if (!display->m_server->running()) return fail("Xvfb ended at start");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fail("Xvfb named no display within 30 s");
}

VirtualDisplay::~VirtualDisplay() {
    if (m_server) {
        m_server->signal(SIGTERM);
        m_server->wait();
    }
}

} // namespace tw::test
