// block_burst [count]: a stand-in extension on a private bus reports `count` (default 1000) blocked flows as fast
// as the bus takes them; the app's IPC client hands them to the event log service, which counts and lists them.
// A heartbeat timer (every 5 ms) on the main thread measures the longest time the main thread was held meanwhile.
// Prints the time until all are listed, how many were listed, and the longest stall.

#include "Tarnwick/common/MainQueue.h"
#include "Tarnwick/control/ClientXPC.h"
#include "Tarnwick/control/EventLogService.h"
#include "platform/oslog/OSLog.h"
#include "shared/SharedDefaults.h"
#include "tests/Tarnwick/control/StandInAgent.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TempDir.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace tw::app;

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    tw::setMainBundleIdentifier("com.tarnwick.macos.agent");
    tw::oslog::forceStderr(true);
    std::string why;
    auto bus = tw::test::PrivateBus::start(&why);
    if (!bus) {
        std::fprintf(stderr, "block_burst: %s\n", why.c_str());
        return 2;
    }
    tw::test::TempDir dir("tw-burst");
    // Replaces an inherited value, and comes before the suite is opened below, so that a lookup
    // during the opening finds the temporary directory.
    setenv("TARNWICK_CONTAINER_ROOT", dir.path().c_str(), 1);
    auto agent = tw::test::StandInAgent::start(bus->address(), {true, true, true, true, "Tarnwick"}, &why);
    if (!agent) {
        std::fprintf(stderr, "block_burst: %s\n", why.c_str());
        return 2;
    }
    const auto address = tw::platform::BusAddress::at(bus->address());
    tw::platform::FilterManager filterManager(address, ClientXPC::machServiceName);
    AppPlatform platform{*tw::platform::Bundle::atPath(dir.path())};
    platform.bus = address;
    platform.filterManager = &filterManager;
    platform.groupDefaults = tw::platform::DefaultsSuite::open(
        "Q3VN8KT2XW.com.tarnwick.macos.agent", "Q3VN8KT2XW.com.tarnwick.macos.agent", tw::platform::ContainerRole::app);
    BlockStats stats{AppCalendar{}};
    BlockEvent events;
    // Declared after stats and events, so it is destroyed before them.
    EventLogService service(platform.groupDefaults, stats, events, AppCalendar{});
    ClientXPC::Hooks hooks;
    hooks.addEvent = [&](const tw::EventLog& e) { service.addEvent(e); };
    std::unique_ptr<ClientXPC> client;
    // The client is created through the main queue once the load has answered, and stays null
    // until then. Both lambdas refer to locals of main, which therefore have to outlive the event
    // loop.
    filterManager.loadFromPreferences(
        [&](auto) { MainQueue::async([&] { client = std::make_unique<ClientXPC>(platform, hooks); }); });

    QElapsedTimer clock;
    // For the last three, -1 means "not yet"; clock readings are zero or more.
    qint64 lastBeat = -1, longestStall = 0, started = -1, finished = -1;
    std::atomic<bool> sending{false};
    std::thread sender;
    QTimer heartbeat;
    // Qt's default coarse timer may shift its beats, which would blur a measurement in
    // milliseconds.
    heartbeat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        // The gap between two beats includes the normal interval: beats at 100 and 142 ms count as
        // 42, and an idle loop shows about 5. The gap that ends on the starting beat is not
        // counted, as started is set further down.
        if (started >= 0 && lastBeat >= 0) longestStall = std::max(longestStall, now - lastBeat);
        lastBeat = now;
        if (started < 0 && agent->calls().size() >= 3 && !sending.exchange(true)) {
            // Connected: the burst starts.
            started = now;
            // Sends from its own thread, so that the calls do not take up the main thread whose
            // stalls are measured. The events differ only in their identifier, "E0", "E1" and so
            // on.
            sender = std::thread([&] {
                auto proxy = agent->appProxy();
                for (int i = 0; i < count; ++i) {
                    proxy->promptUserWithAboutFlow({{"remoteAddress", "203.0.113.50"}, {"remotePort", "80"}},
                                                   "ads.example.com", "curl", "Advertising", "E" + std::to_string(i),
                                                   0);
                }
            });
        }
        // A count of 200 waits for 200 entries, a count of 5000 for 1000. The check runs once per
        // beat, so the finishing time is only as fine as the heartbeat.
        if (started >= 0 && finished < 0 && service.events().size() >= std::size_t(std::min(count, 1000))) {
            finished = now;
            application.quit();
        }
    });
    // Must precede the heartbeat, whose handler reads the clock.
    clock.start();
    heartbeat.start(5);
    // Ends a run that never connects or never reaches its goal; finished then stays at -1.
    QTimer::singleShot(60000, [&] { application.quit(); });
    application.exec();
    // The thread uses agent and count by reference, and destroying a joinable std::thread
    // terminates the program. It is not joinable when the burst never started.
    if (sender.joinable()) sender.join();
    service.flush();
    std::printf("blocks sent:            %d\n", count);
    std::printf("listed (block list):    %zu\n", events.events().size());
    std::printf("in the event log:       %zu\n", service.events().size());
    std::printf("first to all listed:    %lld ms\n", static_cast<long long>(finished - started));
    std::printf("longest main stall:     %lld ms (heartbeat every 5 ms)\n", static_cast<long long>(longestStall));
    // Drops the client while the service its hook refers to, and the platform it was built from,
    // still exist.
    client.reset();
    return finished >= 0 ? 0 : 1;
}
