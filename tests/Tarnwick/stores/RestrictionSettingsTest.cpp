/*
 * Checks how a RestrictionSettings store reads its four flags from JSON in a suite, writes them
 * back and publishes them. Loading, reload() and applyCloud() hand their result to the main
 * thread's queue, so restrictions() keeps its old value until the events have run. The tests
 * therefore act, call settle() when they want to see the stored text, and call drainMainQueue() or
 * poll before they look at the published value.
 */
#include "Tarnwick/stores/RestrictionSettings.h"
#include "StoreFixture.h"
#include "tests/support/LogCapture.h"

#include <QSignalSpy>
#include <QTest>

#include <thread>

using namespace tw;
using namespace tw::app;
using tw::testsupport::LogCapture;

// QTest carries column values in QVariant, so the optional has to be known as a meta type. The
// macro must stand outside any namespace.
Q_DECLARE_METATYPE(std::optional<tw::Restrictions>)

namespace {

/// Runs what was posted to the main thread so far.
void drainMainQueue() {
    // Handles what is already queued and does not wait for more, so it suits results that were
    // posted before the call.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

} // namespace

class RestrictionSettingsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::SuiteFixture> m_f;

private slots:
    void init() { m_f = std::make_unique<test::SuiteFixture>(); }
    void cleanup() { m_f.reset(); }

    void storedJson_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<std::optional<Restrictions>>("published");
        QTest::addColumn<bool>("logged");
        QTest::newRow("nothing stored") << QString() << std::optional<Restrictions>() << false;
        // The braces fill training, geographyLock, allowLock and denyLock in that order.
        QTest::newRow("all four") << R"({"training":true,"geographyLock":false,"allowLock":true,"denyLock":false})"
                                  << std::optional<Restrictions>(Restrictions{true, false, true, false}) << false;
        QTest::newRow("members in another order, with one more")
            << R"({"denyLock":true,"allowLock":false,"geographyLock":true,"training":false,"extra":1})"
            << std::optional<Restrictions>(Restrictions{false, true, false, true}) << false;
        // A missing flag is not read as false: the whole text is refused and nothing is published.
        QTest::newRow("one member missing") << R"({"training": true, "geographyLock": false, "allowLock": true})"
                                            << std::optional<Restrictions>() << true;
        QTest::newRow("a number for a flag")
            << R"({"training":1,"geographyLock":false,"allowLock":true,"denyLock":false})"
            << std::optional<Restrictions>() << true;
        QTest::newRow("not JSON") << "training" << std::optional<Restrictions>() << true;
    }
    void storedJson() {
        QFETCH(QString, stored);
        QFETCH(std::optional<Restrictions>, published);
        QFETCH(bool, logged);
        if (!stored.isNull()) m_f->put("restrictionSettings", stored.toStdString());
        // Created before the store, so that an error logged during construction is caught.
        LogCapture logs;
        RestrictionSettings store(m_f->suite);
        // Attached after construction and still in time, because the first value is published from
        // the queue.
        QSignalSpy changed(&store, &RestrictionSettings::restrictionsChanged);
        QCOMPARE(store.restrictions(), std::optional<Restrictions>()); // nothing before the main queue runs
        drainMainQueue();
        QCOMPARE(store.restrictions(), published);
        QCOMPARE(changed.count(), published ? 1 : 0);
        // The QVariant form is invalid while there are no restrictions, which keeps "none" apart
        // from "all false".
        QCOMPARE(store.restrictionsValue().isValid(), published.has_value());
        QCOMPARE(logs.startingWith("Error decoding settings JSON: ").size(), std::size_t(logged ? 1 : 0));
    }

    void applyCloudStoresCompactJsonAndPublishes() {
        RestrictionSettings store(m_f->suite);
        store.applyCloud(Restrictions{});
        QVERIFY(m_f->settle());
        // Compared as text, so the order of the members and the lack of spaces are tested along
        // with the values.
        QCOMPARE(m_f->text("restrictionSettings"),
                 std::string(R"({"training":false,"geographyLock":false,"allowLock":false,"denyLock":false})"));
        drainMainQueue();
        QCOMPARE(store.restrictions(), std::optional<Restrictions>(Restrictions{}));
        const auto flags = store.restrictionsValue().value<RestrictionFlags>();
        QCOMPARE(flags.allowLock, false);
    }

    void twoApplyCloudPublishInCallOrder() {
        RestrictionSettings store(m_f->suite);
        std::vector<Restrictions> seen;
        // The handler dereferences the optional, which relies on the new value being in place
        // before the signal goes out.
        connect(&store, &RestrictionSettings::restrictionsChanged, this,
                [&] { seen.push_back(*store.restrictions()); });
        const Restrictions first{true, false, false, false};
        const Restrictions second{false, true, true, true};
        store.applyCloud(first);
        store.applyCloud(second);
        QCOMPARE(store.restrictions(), std::optional<Restrictions>()); // a read straight after sees the old value
        QVERIFY(m_f->settle());
        // The second call's text is the one that remains stored.
        QCOMPARE(Restrictions::decode(*m_f->text("restrictionSettings")).value(), second);
        drainMainQueue();
        // The two results are not merged into one: first is published and then second, each with
        // its own signal.
        QCOMPARE(seen.size(), std::size_t(2));
        QVERIFY(seen[0] == first);
        QVERIFY(seen[1] == second);
    }

    void aWorkersCallIsPublishedOnTheMainThread() {
        RestrictionSettings store(m_f->suite);
        QThread* emittedOn = nullptr;
        // A direct connection records the emitting thread; a queued one would show the main thread
        // whatever the store did.
        connect(
            &store, &RestrictionSettings::restrictionsChanged, this, [&] { emittedOn = QThread::currentThread(); },
            Qt::DirectConnection);
        std::thread worker([&] {
            // The daemon's suite came back over the bus: the client mirrors it, then reloads, off the main thread.
            auto other = platform::DefaultsSuite::openFile(m_f->suite->path());
            other->set("restrictionSettings",
                       R"({"training":true,"geographyLock":true,"allowLock":true,"denyLock":true})");
            store.reload();
        });
        worker.join();
        // emittedOn is read after this wait, once the signal has been sent.
        QTRY_VERIFY_WITH_TIMEOUT(store.restrictions().has_value(), 10000);
        QCOMPARE(emittedOn, QThread::currentThread());
        QCOMPARE(*store.restrictions(), (Restrictions{true, true, true, true}));
    }

    void failedWriteIsLoggedAndTheLocksStillShow() {
        RestrictionSettings store(m_f->suite);
        // Writes are broken after the store has been built, so the failure falls on applyCloud()
        // alone.
        m_f->breakWrites();
        LogCapture logs;
        store.applyCloud(Restrictions{false, false, true, false});
        QVERIFY(m_f->settle());
        QVERIFY(logs.contains("Agent: Failed to store the restrictions"));
        QCOMPARE(m_f->text("restrictionSettings"), std::optional<std::string>());
        drainMainQueue();
        // The new flags are published although nothing was stored: a failed write does not hold
        // them back. The optional is tested before it is dereferenced.
        QVERIFY(store.restrictions() && store.restrictions()->allowLock);
    }
};

QTEST_GUILESS_MAIN(RestrictionSettingsTest)
#include "RestrictionSettingsTest.moc"
