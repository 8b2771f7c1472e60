/*
 * Builds an AgentXPC over two file-backed defaults suites and then serves commands from standard
 * input until it closes. Answers and log lines share one locked writer to standard output, so
 * lines never mix. It returns -1 when not asked to run, 2 when a suite cannot be opened or the
 * endpoint does not listen, and 0 after an orderly end.
 */
#include "tests/TarnwickHelper/AgentProcess.h"

#include "com_tarnwick_macos_agent_filter/filter/FilterDataProvider.h"
#include "com_tarnwick_macos_agent_filter/services/AgentXPC.h"
#include "platform/defaults/DefaultsSuite.h"
#include "platform/oslog/OSLog.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

namespace tw::helper::test {

int runAgentIfAsked(int argc, char** argv) {
    // The count is checked first, so argv[1] to argv[3] exist. With "--agent" but too few
    // arguments it also returns -1.
    if (argc < 4 || std::strcmp(argv[1], "--agent") != 0) return -1;
    const std::string bus = argv[2];
    const std::filesystem::path dir = argv[3];
    isFilterActive = argc > 4 && std::strcmp(argv[4], "active") == 0;

    // Static because the log observer keeps a copy of say, which may be called after this function
    // has returned.
    static std::mutex outMutex;
    auto say = [](const std::string& line) {
        std::lock_guard lock(outMutex);
        std::fputs((line + "\n").c_str(), stdout);
        // A piped stdout is buffered in blocks; without the flush the parent would wait for an
        // answer still held here.
        std::fflush(stdout);
    };
    oslog::forceStderr(true);
    oslog::addObserver([say](const oslog::Entry& e) { say("log " + e.message); });

    std::filesystem::create_directories(dir);
    auto group = platform::DefaultsSuite::openFile(dir / "group.json");
    auto standard = platform::DefaultsSuite::openFile(dir / "standard.json");
    if (!group || !standard) {
        say("error cannot open the suites");
        return 2;
    }
    AgentXPC::Parts parts;
    parts.bus = platform::BusAddress::at(bus);
    parts.groupDefaults = group;
    parts.standardDefaults = standard;
    parts.events = std::make_shared<EventService>(group);
    const std::vector<std::string> none;
    parts.allowRules = std::make_shared<AgentAllowDenyBase>(group, "WhiteListPrefs", none, none, none);
    parts.denyRules = std::make_shared<AgentAllowDenyBase>(group, "BlackListPrefs", none, none, none);
    parts.settings = std::make_shared<AgentDefaults>(group);
    auto xpc = AgentXPC::create(std::move(parts));
    xpc->startListener();
    if (!xpc->isListening()) {
        say("error not listening");
        return 2;
    }
    say("ready");

    std::string line;
    // A line that matches no command gets no answer.
    while (std::getline(std::cin, line)) {
        if (line == "active 1" || line == "active 0") {
            isFilterActive = line.back() == '1';
            say("ok");
        } else if (line == "push 1" || line == "push 0") {
            xpc->updateProtectionStatus(line.back() == '1');
            // The answer is held back until drain() has returned.
            xpc->drain();
            say("ok");
        } else if (line == "clients") {
            std::string out = "clients";
            for (const auto& [id, name] : xpc->connectedClients())
                out += " " + id + "=" + name;
            say(out);
        }
    }
    xpc->shutdown();
    return 0;
}

} // namespace tw::helper::test
