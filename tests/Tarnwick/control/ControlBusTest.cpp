// The filter control and the extension manager against the real extension, started by a private system bus from
// the app's bundle tree inside a throwaway network namespace.

#include "Tarnwick/common/MainQueue.h"
#include "Tarnwick/control/ExtensionManager.h"
#include "Tarnwick/control/Firewall.h"
#include "shared/SharedDefaults.h"
#include "tests/Tarnwick/control/ControlScene.h"
#include "tests/support/ChildProcess.h"

#include <QElapsedTimer>
#include <QTest>

#include <nlohmann/json.hpp>

#include <filesystem>

using namespace tw::app;
using tw::test::AppLines;
using tw::test::ControlScene;
using tw::test::HelperWatch;
namespace fs = std::filesystem;

namespace {

constexpr int kStartTimeoutMs = 30000; // a start-up wait: the bus starts the extension, which sets up its firewall
// Compared as whole strings with what the helper receives, so the order of the keys and the
// missing spaces are part of what the tests expect.
constexpr const char* kEnabledState = R"({"running":true,"restart":true,"terminate":false})";
constexpr const char* kDisabledState = R"({"running":false,"restart":false,"terminate":false})";

// The false argument turns exceptions off, so text that cannot be parsed, such as an empty file,
// comes back as a discarded value and is replaced by an empty object. Lookups then return their
// defaults, which is why the tests pass the opposite of what they expect: value("enabled", false)
// compared with true fails if the key is missing.
nlohmann::json json(const std::string& text) {
    auto value = nlohmann::json::parse(text, nullptr, false);
    return value.is_discarded() ? nlohmann::json::object() : value;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace

// The tests drive the firewall and the manager through their public calls and judge the result
// from three sides: the app's log lines, the stored configuration file and the extension's own
// log. Tests that need a special configuration, service file or running extension prepare the
// scene before build(), since the first load may already start the extension.
class ControlBusTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ControlScene> scene;
    std::unique_ptr<AppLines> lines;
    std::unique_ptr<Firewall> firewall;
    std::unique_ptr<ExtensionManager> manager;

    /// The app's two objects over the scene; waits until the first load of the configuration answered.
    void build() {
        // The manager is given a reference to the firewall, so the firewall is created first. The
        // handler closes the loop in the other direction and can be set once both exist.
        firewall = std::make_unique<Firewall>(scene->platform());
        manager = std::make_unique<ExtensionManager>(scene->platform(), *firewall);
        firewall->setRequiresApprovalHandler([this](bool value) { manager->setRequiresApproval(value); });
        // A failed load counts as an answer too, so build() also returns where no extension can be
        // started. A test that needs the load to succeed checks loadFailures() itself.
        QTRY_VERIFY2_WITH_TIMEOUT(loads() + loadFailures() > 0, "the first load of the configuration did not answer",
                                  kStartTimeoutMs);
    }
    int loads() const { return lines->count("Successfully loaded the filter configuration"); }
    int loadFailures() const { return int(lines->startingWith("Failed to load the filter configuration: ").size()); }

    /// Waits until every call queued on the filter manager so far has answered and its continuation ran.
    void settle() {
        // Queues one more load and waits until its continuation has run on the main queue; calls
        // made earlier have been answered by then. It goes to the filter manager directly and does
        // not add to loads(), so counts taken before and after can be compared.
        bool done = false;
        scene->platform().filterManager->loadFromPreferences(
            [&done](auto) { tw::app::MainQueue::async([&done] { done = true; }); });
        QTRY_VERIFY2_WITH_TIMEOUT(done, "the filter manager did not answer", kStartTimeoutMs);
    }

    // Needs build() first. Activation and enabling happen in several asynchronous steps, and
    // Protected is the state reached after the last of them.
    void activateToProtected() {
        manager->activateExtension();
        QTRY_VERIFY2_WITH_TIMEOUT(firewall->protectedState() == ProtectionStatus::Protected,
                                  "the extension was not activated and enabled", kStartTimeoutMs);
    }

private slots:
    void initTestCase() { tw::setMainBundleIdentifier("com.tarnwick.macos.agent"); }

    void init() {
        if (auto why = ControlScene::unavailableReason()) QSKIP(why->c_str());
        scene = std::make_unique<ControlScene>(TW_APP_TREE);
        QVERIFY2(scene->ok(), scene->error().c_str());
        // Created before the app's objects so that the line from the first load is caught; build()
        // waits for exactly that line.
        lines = std::make_unique<AppLines>();
    }

    void cleanup() {
        // The manager refers to the firewall and both use the scene's platform, so they are
        // destroyed in that order. The extension's log belongs to the scene and is printed on a
        // failure before the scene goes away.
        manager.reset();
        firewall.reset();
        if (scene && QTest::currentTestFailed()) qWarning("extension log:\n%s", scene->extensionLog().c_str());
        scene.reset();
        lines.reset();
    }

    void fromNothingToProtectedAndBack() {
        // Starts listening before the activation, so a state sent to the helper early on is not
        // missed.
        HelperWatch helper(scene->sessionBus());
        build();
        // Nothing runs yet: the load starts the extension, which keeps the filter off as configured.
        QCOMPARE(loadFailures(), 0);
        QCOMPARE(firewall->protectedState(), ProtectionStatus::Unprotected);
        QVERIFY(scene->extensionPid());

        QElapsedTimer clock;
        clock.start();
        manager->activateExtension();
        // Checked straight after the call, before the event loop turns: the state changes inside
        // activateExtension() and not with the first answer.
        QCOMPARE(firewall->protectedState(), ProtectionStatus::Initializing);
        QTRY_VERIFY2_WITH_TIMEOUT(firewall->protectedState() == ProtectionStatus::Protected,
                                  "the extension was not activated and enabled", kStartTimeoutMs);
        qInfo("Start to protected: %lld ms", static_cast<long long>(clock.elapsed()));

        for (const char* line :
             {"System extension request completed & enable filter config called", "Starting Provider Configuration",
              "Update status shared enabled..", "Update status reinitializing agent..."}) {
            QVERIFY2(lines->contains(line), line);
        }
        QVERIFY(!manager->requiresApproval());
        QTRY_VERIFY2_WITH_TIMEOUT(contains(helper.received(), kEnabledState), "the helper was not told", 10000);
        auto stored = json(scene->filterConfiguration());
        QCOMPARE(stored.value("enabled", false), true);
        QCOMPARE(stored.value("provider", false), true);
        QCOMPARE(stored.value("filterSockets", false), true);
        QCOMPARE(stored.value("filterPackets", false), true);
        QCOMPARE(QString::fromStdString(stored.value("localizedDescription", "")), QString("Tarnwick"));
        QVERIFY(scene->waitForExtensionLog("Agent: Filter settings applied successfully"));

        // The protection switch turned off.
        firewall->setStatus(Firewall::Status::indeterminate);
        // Empty until the completion runs, which keeps a disable that failed apart from one that
        // did not answer.
        std::optional<bool> disabled;
        manager->disableFilterConfiguration([&](bool success, auto) { disabled = success; });
        QTRY_VERIFY2_WITH_TIMEOUT(disabled.has_value(), "the disable did not complete", kStartTimeoutMs);
        QVERIFY(*disabled);
        // Read without a wait, so the status must already be updated when the completion is
        // called.
        QCOMPARE(firewall->protectedState(), ProtectionStatus::Unprotected);
        QCOMPARE(json(scene->filterConfiguration()).value("enabled", true), false);
        QTRY_VERIFY2_WITH_TIMEOUT(contains(helper.received(), kDisabledState), "the helper was not told", 10000);
    }

    void enablingAgainDoesNothing() {
        build();
        activateToProtected();
        // The count after a normal activation. Enabling again must leave it unchanged, meaning the
        // call returned before loading the configuration another time.
        const int before = loads();
        firewall->enableFilterConfiguration();
        settle();
        QCOMPARE(loads(), before);
        // Activating while enabled submits nothing and leaves the state initializing.
        lines->clear();
        manager->activateExtension();
        settle();
        QCOMPARE(firewall->protectedState(), ProtectionStatus::Initializing);
        // The lines of the first activation were cleared above, so a request line found here could
        // come only from the second one.
        QVERIFY(lines->startingWith("System extension request").empty());
    }

    void anExistingProviderIsKept() {
        // Two values differ on purpose from those a new provider gets, as seen in the first test:
        // filterPackets is false instead of true, and the description is not "Tarnwick". If the
        // activation rebuilt the provider, both would change.
        scene->writeFilterConfiguration(R"({"enabled": false, "provider": true, "filterSockets": true,
                                            "filterPackets": false, "localizedDescription": "Managed filter"})");
        build();
        activateToProtected();
        QVERIFY(lines->contains("Provider Configuration already exists"));
        QVERIFY(!lines->contains("Starting Provider Configuration"));
        auto stored = json(scene->filterConfiguration());
        QCOMPARE(stored.value("enabled", false), true);
        QCOMPARE(stored.value("filterPackets", true), false);
        QCOMPARE(QString::fromStdString(stored.value("localizedDescription", "")), QString("Managed filter"));
    }

    void removal() {
        // Without a provider: the flag is cleared in memory and nothing is saved.
        const std::string withoutProvider = R"({"enabled": true, "provider": false})";
        // The text is kept in a variable because the file is compared with it character by
        // character afterwards; even a save with equal content but other spacing would show.
        scene->writeFilterConfiguration(withoutProvider);
        QVERIFY(scene->startExtension());
        build();
        bool finished = false;
        firewall->removeFilterConfiguration([&] { finished = true; });
        QTRY_VERIFY2_WITH_TIMEOUT(finished, "the removal did not finish", kStartTimeoutMs);
        QVERIFY(lines->contains("Provider Configuration does not exist"));
        // The flag was true in the file and is now false in memory, while the file still says
        // true.
        QVERIFY(!scene->platform().filterManager->isEnabled());
        QCOMPARE(scene->filterConfiguration(), withoutProvider);

        // With one: disabled and removed, and the change reaches the status.
        scene->writeFilterConfiguration(R"({"enabled": true, "provider": true})");
        // Nothing in the app was called for this change. The file was edited on disk, and the
        // running extension has to notice it and pass it on until it reaches the app's status.
        QTRY_VERIFY2_WITH_TIMEOUT(firewall->protectedState() == ProtectionStatus::Protected,
                                  "the configuration written by hand was not followed", kStartTimeoutMs);
        finished = false;
        firewall->removeFilterConfiguration([&] { finished = true; });
        QTRY_VERIFY2_WITH_TIMEOUT(finished, "the removal did not finish", kStartTimeoutMs);
        QVERIFY(lines->contains("Removing Provider Configuration"));
        QVERIFY(lines->contains("Successfully removed filter configuration"));
        auto stored = json(scene->filterConfiguration());
        // The defaults are true here, the opposite of what is expected, so a missing key cannot
        // pass for a cleared one.
        QCOMPARE(stored.value("enabled", true), false);
        QCOMPARE(stored.value("provider", true), false);
        QTRY_VERIFY2_WITH_TIMEOUT(firewall->protectedState() == ProtectionStatus::Unprotected,
                                  "the removal did not reach the status", kStartTimeoutMs);
    }

    void managedRepairClearsTheFlagAfterAFailedSave() {
        scene->writeFilterConfiguration(R"({"enabled": true, "provider": true})");
        QVERIFY(scene->startExtension());
        build();
        // The repair is to start from an enabled filter. Waiting for Protected makes the
        // Unprotected at the end a result of the repair and not a status that had yet to arrive.
        QTRY_COMPARE_WITH_TIMEOUT(firewall->protectedState(), ProtectionStatus::Protected, kStartTimeoutMs);
        auto suite = scene->platform().groupDefaults;
        suite->set(tw::SharedDefaults::DidLaunchFromMDMKey, true);
        // Every save fails: a directory stands where the new file is written first.
        fs::create_directories(scene->filterConfigurationPath().string() + ".tmp");

        firewall->repairFilterConfigurationForMDM();
        // The repair switches the filter off first and then enables it over the existing provider.
        // Both saves meet the blocked path, and the wait ends at the first failure logged. The
        // point of the test is that the launch flag is cleared even so.
        QTRY_VERIFY2_WITH_TIMEOUT(!lines->startingWith("Failed to save the filter configuration: ").empty(),
                                  "the enabling save did not fail", kStartTimeoutMs);
        QVERIFY(lines->contains("MDM: Extension is now active, fixing filter config"));
        QVERIFY(lines->contains("MDM: Filter is enabled but potentially inactive, disabling first"));
        QVERIFY(lines->contains("Provider Configuration already exists"));
        QCOMPARE(lines->levelOf(lines->startingWith("Failed to save the filter configuration: ").front()),
                 std::optional(tw::oslog::Level::error));
        // The flag is cleared by the suite writer, which writes on its own thread.
        QTRY_COMPARE_WITH_TIMEOUT(suite->boolean(tw::SharedDefaults::DidLaunchFromMDMKey), std::optional(false),
                                  kStartTimeoutMs);
        QCOMPARE(firewall->protectedState(), ProtectionStatus::Unprotected);
    }

    void anOlderRunningVersionIsReplaced() {
        // Started by hand instead of by the bus, so the older version is already running when the
        // app loads the configuration. The version is checked in its log to be sure that the
        // replacement below has something to replace.
        scene->startExtensionDirectly(TW_OLD_EXTENSION);
        QVERIFY2(scene->waitForExtensionLog("Agent: => Listener started..."), "the older extension did not start");
        QVERIFY(scene->extensionLog().find("version 0.9.0") != std::string::npos);
        build();
        activateToProtected();
        const std::string replacing = "Replacing extension com.tarnwick.macos.agent.filter version 0.9.0 with "
                                      "version 1.0.0";
        QVERIFY2(lines->contains(replacing), replacing.c_str());
        QCOMPARE(lines->levelOf(replacing), std::optional(tw::oslog::Level::error));
        // One log holds the output of both versions: the older one reports that it ends to be
        // replaced, and the newer one reports its own version.
        const std::string log = scene->extensionLog();
        QVERIFY(log.find("Agent: Terminating to be replaced") != std::string::npos);
        QVERIFY(log.find("Agent: Extension com.tarnwick.macos.agent.filter version 1.0.0") != std::string::npos);
    }

    void withoutAServiceFileTheActivationFails() {
        // Done before build(), so the bus has no way to start the extension from the first load
        // onwards.
        scene->removeServiceFile();
        QVERIFY2(scene->ok(), scene->error().c_str());
        build();
        manager->activateExtension();
        QTRY_VERIFY2_WITH_TIMEOUT(!lines->startingWith("System extension request failed: ").empty(),
                                  "the activation did not fail", kStartTimeoutMs);
        const auto failure = lines->startingWith("System extension request failed: ").front();
        // The reason must mention the service; an activation that failed for some other cause
        // would not satisfy this.
        QVERIFY2(failure.find("service") != std::string::npos, failure.c_str());
        QCOMPARE(lines->levelOf(failure), std::optional(tw::oslog::Level::error));
        QCOMPARE(firewall->protectedState(), ProtectionStatus::Unprotected);
    }

    void aUserOutsideTheGroupNeedsApproval() {
        // The probe must be reachable by the user nobody.
        const fs::path probe = scene->directory() / "activation_probe";
        fs::copy_file(TW_ACTIVATION_PROBE, probe);
        // Switches user and group to 65534 and drops the supplementary groups, so the probe keeps
        // no membership from the account running the tests.
        auto run = tw::test::ChildProcess::start(
            {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", probe.string(), TW_APP_TREE});
        QVERIFY(run);
        // Twice the 20 s after which the probe reports and quits by itself, so a slow run still
        // delivers its output.
        const auto output = run->allOutput(std::chrono::seconds(40));
        QVERIFY2(output.find("line Extension com.tarnwick.macos.agent.filter requires user approval\n") !=
                     std::string::npos,
                 output.c_str());
        QVERIFY2(output.find("requiresApproval 1\n") != std::string::npos, output.c_str());
        // Left pending: neither stopped nor protected.
        QVERIFY2(output.find("state Initializing\n") != std::string::npos, output.c_str());
        // The bus started the extension all the same; it keeps its configuration to itself.
        QVERIFY(scene->extensionPid());
    }

    void whetherTheExtensionIsInstalled() {
        build();
        // Activatable: installed, no guide.
        manager->setShowTutorialDialog(true);
        // The guide was just switched on, so finding it off after the answer shows that the check
        // itself turned it off.
        manager->checkExtensionInstalled();
        QTRY_VERIFY2_WITH_TIMEOUT(manager->extensionInstalled(), "the properties request did not answer",
                                  kStartTimeoutMs);
        QVERIFY(!manager->showTutorialDialog());

        // Neither activatable nor running: not installed, the guide shows.
        scene->removeServiceFile();
        // Both steps are needed: without the service file the extension can no longer be started,
        // and stopping it removes the one that is still running.
        scene->stopExtension();
        QVERIFY2(scene->ok(), scene->error().c_str());
        manager->checkExtensionInstalled();
        QTRY_VERIFY2_WITH_TIMEOUT(manager->showTutorialDialog(), "the properties request did not answer",
                                  kStartTimeoutMs);
        QVERIFY(!manager->extensionInstalled());

        // A managed installation asks nothing and never shows the guide.
        scene->platform().groupDefaults->set(tw::SharedDefaults::DidLaunchFromMDMKey, true);
        // Checked without a wait because this path sends no request. The guide was showing from
        // the step before, so its absence now comes from this call.
        manager->checkExtensionInstalled();
        QVERIFY(lines->contains("MDM: Extension already installed"));
        QVERIFY(!manager->showTutorialDialog());
    }
};

// Runs the tests with a QCoreApplication, which gives the event loop that the waits need without
// requiring a display.
QTEST_GUILESS_MAIN(ControlBusTest)
#include "ControlBusTest.moc"
