// The detail toolbar against the real extension (started by a private system bus from a bundle tree, inside a
// throwaway network namespace): the status header follows the filter control and the restrictions, and the
// start/stop button starts and stops filtering with the Part's sequence and lines.

#include "Tarnwick/control/ExtensionManager.h"
#include "Tarnwick/control/Firewall.h"
#include "Tarnwick/screens/monitoring/DetailToolbarVM.h"
#include "Tarnwick/screens/monitoring/StopStartController.h"
#include "Tarnwick/stores/RestrictionSettings.h"
#include "shared/SharedDefaults.h"
#include "tests/Tarnwick/control/ControlScene.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>
#include <QTest>

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>

using namespace tw::app;
using tw::test::AppLines;
using tw::test::ControlScene;
namespace fs = std::filesystem;

namespace {

constexpr int kStartTimeoutMs = 30000; // a start-up wait: the bus starts the extension, which sets up its firewall

bool configurationEnabled(const ControlScene& scene) {
    auto value = nlohmann::json::parse(scene.filterConfiguration(), nullptr, false);
    return !value.is_discarded() && value.value("enabled", false);
}

} // namespace

class ToolbarControlTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ControlScene> scene;
    std::unique_ptr<AppLines> lines;
    std::unique_ptr<Firewall> firewall;
    std::unique_ptr<ExtensionManager> manager;
    std::unique_ptr<RestrictionSettings> restrictions;

    /// The app's objects over the scene; waits until the first load of the configuration answered.
    void build() {
        firewall = std::make_unique<Firewall>(scene->platform());
        manager = std::make_unique<ExtensionManager>(scene->platform(), *firewall);
        firewall->setRequiresApprovalHandler([this](bool value) { manager->setRequiresApproval(value); });
        restrictions = std::make_unique<RestrictionSettings>(scene->platform().groupDefaults);
        QTRY_VERIFY2_WITH_TIMEOUT(lines->count("Successfully loaded the filter configuration") +
                                          int(lines->startingWith("Failed to load the filter configuration").size()) > 0,
                                  "the first load of the configuration did not answer", kStartTimeoutMs);
    }

    void startProtected() {
        scene->writeFilterConfiguration(R"({"enabled": true, "provider": true, "filterSockets": true, "filterPackets": true})");
        QVERIFY(scene->startExtension());
        build();
        QTRY_VERIFY2_WITH_TIMEOUT(firewall->protectedState() == ProtectionStatus::Protected,
                                  "the enabled configuration did not show as protected", kStartTimeoutMs);
    }

private slots:
    void initTestCase() { tw::setMainBundleIdentifier("com.tarnwick.macos.agent"); }

    void init() {
        if (auto why = ControlScene::unavailableReason()) QSKIP(why->c_str());
        scene = std::make_unique<ControlScene>(TW_APP_TREE);
        QVERIFY2(scene->ok(), scene->error().c_str());
        lines = std::make_unique<AppLines>();
    }

    void cleanup() {
        restrictions.reset();
        manager.reset();
        firewall.reset();
        if (scene && QTest::currentTestFailed()) qWarning("extension log:\n%s", scene->extensionLog().c_str());
        scene.reset();
        lines.reset();
    }

    void startFromNothingThenStop() {
        build();
        StopStartController button(*firewall, *manager, *scene->platform().filterManager);
        DetailToolbarVM toolbar(*restrictions, *firewall, [] {});
        QCOMPARE(button.title(), QStringLiteral("Start"));
        QCOMPARE(toolbar.headerLabel(), QStringLiteral("Unprotected"));

        button.press();
        QCOMPARE(button.title(), QStringLiteral("Initializing.."));
        QVERIFY(button.disabled());
        QCOMPARE(toolbar.headerLabel(), QStringLiteral("Initializing"));
        QTRY_VERIFY2_WITH_TIMEOUT(button.title() == QStringLiteral("Stop"), "Start did not lead to protected",
                                  kStartTimeoutMs);
        QCOMPARE(toolbar.headerLabel(), QStringLiteral("Protected"));
        QCOMPARE(toolbar.headerColorName(), QStringLiteral("green"));
        QVERIFY(configurationEnabled(*scene));

        button.press();
        QCOMPARE(firewall->protectedState(), ProtectionStatus::Initializing);
        QTRY_VERIFY2_WITH_TIMEOUT(button.title() == QStringLiteral("Start"), "Stop did not lead to unprotected",
                                  kStartTimeoutMs);
        QVERIFY(!configurationEnabled(*scene));
        QTRY_COMPARE_WITH_TIMEOUT(lines->count("Tarnwick Stopped Filter"), 1, 30000);
    }

    void stopWhileTheConfigurationIsOffGoesStraightToUnprotected() {
        scene->writeFilterConfiguration(R"({"enabled": false, "provider": true})");
        QVERIFY(scene->startExtension());
        build();
        // An earlier report left the state protected although the configuration is off.
        firewall->setStatus(Firewall::Status::running);
        StopStartController button(*firewall, *manager, *scene->platform().filterManager);
        button.press();
        QCOMPARE(firewall->protectedState(), ProtectionStatus::Unprotected);
        QCOMPARE(lines->count("Tarnwick Stopped Filter"), 1);
    }

    void aStopThatCannotBeSavedReturnsToProtected() {
        startProtected();
        StopStartController button(*firewall, *manager, *scene->platform().filterManager);
        QSignalSpy states(firewall.get(), &Firewall::protectedStateChanged);
        // The save answers on the filter manager's thread; the state the screens show changes on the main one.
        bool offMain = false;
        connect(firewall.get(), &Firewall::protectedStateChanged, this,
                [&offMain] { offMain = offMain || QThread::currentThread() != QCoreApplication::instance()->thread(); }, Qt::DirectConnection);
        // Every save fails: a directory stands where the new file is written first.
        fs::create_directories(scene->filterConfigurationPath().string() + ".tmp");
        button.press();
        QTRY_VERIFY2_WITH_TIMEOUT(!lines->startingWith("Failed to disable the filter configuration: ").empty(),
                                  "the disabling save did not fail", kStartTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(firewall->protectedState(), ProtectionStatus::Protected, 30000);
        QCOMPARE(button.title(), QStringLiteral("Stop"));
        QVERIFY(configurationEnabled(*scene));
        QCOMPARE(lines->count("Tarnwick Stopped Filter"), 0);
        QVERIFY(states.count() >= 2); // protected, initializing, protected
        QVERIFY(!offMain);
    }

    void startWhileEnabledButShownStoppedReadsTheConfigurationAgain() {
        startProtected();
        // An earlier failure left the state stopped although the configuration is enabled.
        firewall->setStatus(Firewall::Status::stopped);
        StopStartController button(*firewall, *manager, *scene->platform().filterManager);
        QCOMPARE(button.title(), QStringLiteral("Start"));
        button.press();
        // Activation returns at once for an enabled configuration; the state is read again instead of staying
        // on "Initializing.." until some later change.
        QTRY_COMPARE_WITH_TIMEOUT(firewall->protectedState(), ProtectionStatus::Protected, kStartTimeoutMs);
        QVERIFY(!button.disabled());
    }

    void theHeaderChecksUntilTheFirstAnswer() {
        scene->writeFilterConfiguration(R"({"enabled": true, "provider": true})");
        QVERIFY(scene->startExtension());
        // The scene's filter manager has met the extension already; the app's first load is what waits.
        QTRY_VERIFY_WITH_TIMEOUT(scene->platform().filterManager->isEnabled(), kStartTimeoutMs);
        const pid_t pid = *scene->extensionPid();
        QVERIFY(::kill(pid, SIGSTOP) == 0);
        struct Continue {
            pid_t pid;
            ~Continue() { ::kill(pid, SIGCONT); }
        } resume{pid};
        // An answer the extension sent before it stopped (to a load of the scene's own) may still be on its way;
        // it would rightly bring the state. Let it arrive before the app's objects are made.
        QTest::qWait(1000);
        firewall = std::make_unique<Firewall>(scene->platform());
        manager = std::make_unique<ExtensionManager>(scene->platform(), *firewall);
        restrictions = std::make_unique<RestrictionSettings>(scene->platform().groupDefaults);
        StopStartController button(*firewall, *manager, *scene->platform().filterManager);
        DetailToolbarVM toolbar(*restrictions, *firewall, [] {});
        for (int check = 0; check < 2; ++check) {
            QCOMPARE(toolbar.headerLabel(), QStringLiteral("Initializing"));
            QCOMPARE(button.title(), QStringLiteral("Initializing.."));
            QVERIFY(button.disabled());
            QTest::qWait(1000);
        }
        ::kill(pid, SIGCONT);
        QTRY_VERIFY2_WITH_TIMEOUT(toolbar.headerLabel() == QStringLiteral("Protected"),
                                  "the answer did not bring Protected", kStartTimeoutMs);
        QCOMPARE(button.title(), QStringLiteral("Stop"));
        QVERIFY(!button.disabled());
        QCOMPARE(toolbar.failureMessage(), QString());
    }

    void aFailedStartIsSaidUntilTheNextPress() {
        QVERIFY(scene->startExtension());
        build();
        StopStartController button(*firewall, *manager, *scene->platform().filterManager);
        DetailToolbarVM toolbar(*restrictions, *firewall, [] {});
        QSignalSpy said(&toolbar, &DetailToolbarVM::failureMessageChanged);
        // The extension goes, and the bus knows nothing that would start it again.
        scene->removeServiceFile();
        scene->stopExtension();
        QTRY_COMPARE_WITH_TIMEOUT(button.title(), QStringLiteral("Start"), kStartTimeoutMs);

        button.press();
        QTRY_VERIFY2_WITH_TIMEOUT(!toolbar.failureMessage().isEmpty(), "the failed start was not said",
                                  kStartTimeoutMs);
        QCOMPARE(toolbar.failureMessage(),
                 QStringLiteral("The filter could not be started: the filter service is not installed on this "
                                "computer."));
        QCOMPARE(firewall->failureMessage(), toolbar.failureMessage());
        QCOMPARE(button.title(), QStringLiteral("Start"));
        QVERIFY(!lines->startingWith("System extension request failed: ").empty()); // the bus's words: the log's

        // Dismissed, it goes; the next failure says it again, and the next press takes it away.
        toolbar.dismissFailure();
        QCOMPARE(toolbar.failureMessage(), QString());
        button.press();
        QTRY_VERIFY2_WITH_TIMEOUT(!toolbar.failureMessage().isEmpty(), "the second failed start was not said",
                                  kStartTimeoutMs);
        scene->writeServiceFile();
        button.press();
        QCOMPARE(toolbar.failureMessage(), QString());
        QTRY_VERIFY2_WITH_TIMEOUT(button.title() == QStringLiteral("Stop"), "Start did not lead to protected",
                                  kStartTimeoutMs);
        QCOMPARE(toolbar.failureMessage(), QString());
        QVERIFY(said.size() >= 4);
    }

    void trainingShowsOnlyWhileProtected() {
        startProtected();
        DetailToolbarVM toolbar(*restrictions, *firewall, [] {});
        QCOMPARE(toolbar.hasRestrictions(), false);
        QCOMPARE(toolbar.headerLabel(), QStringLiteral("Protected"));
        restrictions->applyCloud(tw::Restrictions{.training = true});
        QTRY_COMPARE_WITH_TIMEOUT(toolbar.headerLabel(), QStringLiteral("Training Mode"), 30000);
        QCOMPARE(toolbar.headerSymbol(), QStringLiteral("exclamationmark.shield"));
        QCOMPARE(toolbar.headerColorName(), QStringLiteral("AccentColor"));
        firewall->setStatus(Firewall::Status::stopped);
        QCOMPARE(toolbar.headerLabel(), QStringLiteral("Unprotected"));
        QCOMPARE(toolbar.headerColorName(), QStringLiteral("red"));
    }

    void theSuiteCanLockTheButton() {
        scene->platform().groupDefaults->set(tw::SharedDefaults::DisableStopStartKey, true);
        startProtected();
        StopStartController button(*firewall, *manager, *scene->platform().filterManager);
        QCOMPARE(button.title(), QStringLiteral("Stop"));
        QVERIFY(button.disabled());
        button.press(); // refused: nothing changes
        QCOMPARE(firewall->protectedState(), ProtectionStatus::Protected);
        firewall->setStatus(Firewall::Status::stopped);
        QCOMPARE(button.title(), QStringLiteral("Start"));
        QVERIFY(button.disabled());
    }
};

QTEST_GUILESS_MAIN(ToolbarControlTest)
#include "ToolbarControlTest.moc"
