/*
 * Checks that blocks given to the main queue wait for the main event loop, then run on the main
 * thread in the order queued, and that a delayed block is not early. The QTRY macros turn that
 * loop while they wait.
 */
#include "Tarnwick/common/MainQueue.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

using tw::app::MainQueue;
using namespace std::chrono_literals;

class MainQueueTest : public QObject {
    Q_OBJECT
private slots:
    void blocksFromAWorkerRunOnTheMainThreadInOrder() {
        std::vector<int> seen;
        std::atomic<bool> offMain{false};
        std::thread worker([&] {
            for (int i = 0; i < 100; ++i) {
                MainQueue::async([&seen, &offMain, i] {
                    if (!MainQueue::isMainThread()) {
                        // The result goes into a flag, since a failing QVERIFY here would return
                        // only from the lambda.
                        offMain = true;
                    }
                    seen.push_back(i);
                });
            }
        });
        // After the join all 100 blocks are queued, yet this thread has not turned its loop, so
        // seen must still be empty.
        worker.join();
        QVERIFY(seen.empty()); // nothing runs until the main loop turns
        QTRY_COMPARE_WITH_TIMEOUT(seen.size(), size_t(100), 10000);
        QVERIFY(!offMain);
        for (int i = 0; i < 100; ++i) {
            QCOMPARE(seen[size_t(i)], i);
        }
    }

    void asyncFromMainRunsAtTheNextTurnNotInline() {
        bool ran = false;
        MainQueue::async([&] { ran = true; });
        QVERIFY(!ran);
        QTRY_VERIFY_WITH_TIMEOUT(ran, 10000);
    }

    void asyncAfterWaitsAtLeastItsDelay() {
        QElapsedTimer clock;
        clock.start();
        qint64 ranAt = -1;
        std::thread worker([&] { MainQueue::asyncAfter(200ms, [&] { ranAt = clock.elapsed(); }); });
        worker.join();
        QTRY_VERIFY_WITH_TIMEOUT(ranAt >= 0, 10000);
        // Allows 5 ms below the requested 200 for timer coarseness.
        QVERIFY2(ranAt >= 195, qPrintable(QString("ran after %1 ms").arg(ranAt)));
        QVERIFY(MainQueue::isMainThread());
    }
};

QTEST_GUILESS_MAIN(MainQueueTest)
#include "MainQueueTest.moc"
