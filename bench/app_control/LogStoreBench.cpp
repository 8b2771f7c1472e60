// log_store_bench [lines]: under a systemd-journald of its own, writes `lines` (default 10,000) entries through the
// app's logger, then times LogStore::fetchEntries from the call until the lines are published on the main thread
// (reading the journal, keeping this process's entries, formatting). Prints the median and the slowest of 7 runs.

#include "Tarnwick/common/LogStore.h"
#include "platform/oslog/OSLog.h"
#include "shared/SharedDefaults.h"
#include "tests/Tarnwick/common/PrivateJournal.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (auto why = tw::test::enterPrivateJournal(argc, argv)) {
        std::fprintf(stderr, "log_store_bench: %s\n", why->c_str());
        return 2;
    }
    QCoreApplication application(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    tw::setMainBundleIdentifier("com.tarnwick.macos.agent");
    const tw::oslog::Logger logger("com.tarnwick.macos.agent", "default");
    for (int i = 0; i < count; ++i)
        logger.info("Client XPC: line %d of the bench, host tracker.ads.example.com blocked", i);
    // The journal files them a moment later.
    for (int i = 0; i < 500; ++i) {
        auto read = tw::oslog::readProcessLog({"com.tarnwick.macos.agent"});
        if (read && int(read->size()) >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    tw::app::LogStore store;
    std::vector<qint64> times;
    for (int run = 0; run < 7; ++run) {
        QEventLoop loop;
        QObject::connect(&store, &tw::app::LogStore::fetchFinished, &loop, &QEventLoop::quit);
        QElapsedTimer clock;
        clock.start();
        store.fetchEntries();
        loop.exec();
        times.push_back(clock.nsecsElapsed() / 1000);
    }
    std::sort(times.begin(), times.end());
    std::printf("lines listed:          %lld\n", static_cast<long long>(store.entries().size()));
    std::printf("fetchEntries median:   %.1f ms\n", double(times[times.size() / 2]) / 1000.0);
    std::printf("fetchEntries slowest:  %.1f ms\n", double(times.back()) / 1000.0);
    return store.entries().size() >= count ? 0 : 1;
}
