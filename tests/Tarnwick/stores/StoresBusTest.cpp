// An entry added on the deny screen reaches the real extension objects over a private bus: the app's client sends
// the suite, the extension replaces its own with it and its settings snapshot lists the entry.

#include "Tarnwick/common/MainQueue.h"
#include "Tarnwick/control/ClientXPC.h"
#include "Tarnwick/stores/WebViewModel.h"
#include "com_tarnwick_macos_agent_filter/services/AgentAllowDenyBase.h"
#include "com_tarnwick_macos_agent_filter/services/AgentFilterManager.h"
#include "com_tarnwick_macos_agent_filter/services/AgentXPC.h"
#include "com_tarnwick_macos_agent_filter/services/EventService.h"
#include "platform/netext/FilterConfiguration.h"
#include "shared/AgentDefaults.h"
#include "shared/SharedDefaults.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TempDir.h"

#include <QTest>

#include <algorithm>

using namespace tw;
using namespace tw::app;
using platform::ContainerRole;
using platform::DefaultsSuite;
using tw::testsupport::LogCapture;

namespace {

constexpr int kWaitMs = 15000;
constexpr const char* kAppGroup = "Q3VN8KT2XW.com.tarnwick.macos.agent";

bool lists(const std::vector<std::string>& list, const std::string& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
}

} // namespace

/// The extension's real objects (suite, lists, snapshot, IPC endpoint with the filter manager, filtering on) and
/// the app's client connected to them, over a private bus.
struct BusScene {
    std::unique_ptr<test::PrivateBus> bus;
    test::TempDir dir{"tw-stores-bus"};
    std::shared_ptr<DefaultsSuite> daemonSuite;
    std::shared_ptr<AgentDenyRules> daemonDeny;
    std::shared_ptr<AgentDefaults> daemonSettings;
    std::shared_ptr<AgentXPC> extension;
    std::unique_ptr<platform::FilterManager> filterManager;
    std::unique_ptr<AppPlatform> appPlatform;
    std::unique_ptr<ClientXPC> client;
    std::vector<std::string> refusals; // what the person was told of refused pushes

    ~BusScene() {
        client.reset();
        if (extension) extension->shutdown();
    }

    /// Builds it all; what was not ready, or why it cannot be had here (`skip`).
    std::string build(std::string* skip) {
        bus = test::PrivateBus::start(skip);
        if (!bus) return {};
        skip->clear();
        qputenv(platform::kContainerRootEnv, QByteArray::fromStdString(dir.path().string()));
        const auto address = platform::BusAddress::at(bus->address());

        daemonSuite =
            DefaultsSuite::open(AgentDefaults::kSuiteName, AgentDefaults::kSuiteName, ContainerRole::extension);
        auto daemonStandard = DefaultsSuite::openFile(dir.path() / "daemon-standard.json");
        if (!daemonSuite || !daemonStandard) return "the extension's suites cannot be opened";
        const auto configuration = dir.path() / "config" / platform::FilterConfiguration::kFileName;
        platform::FilterConfiguration enabled;
        enabled.enabled = true;
        if (!enabled.save(configuration)) return "the filter configuration cannot be saved";
        auto filterManagerService =
            std::make_shared<platform::FilterManagerService>(std::make_shared<AgentFilterManager>(configuration));
        daemonDeny = std::make_shared<AgentDenyRules>(daemonSuite);
        daemonSettings = std::make_shared<AgentDefaults>(daemonSuite);
        AgentXPC::Parts parts;
        parts.bus = address;
        parts.groupDefaults = daemonSuite;
        parts.standardDefaults = daemonStandard;
        parts.events = std::make_shared<EventService>(daemonSuite);
        parts.allowRules = std::make_shared<AgentAllowRules>(daemonSuite, daemonDeny);
        parts.denyRules = daemonDeny;
        parts.settings = daemonSettings;
        parts.objects.push_back([filterManagerService](sdbus::IConnection& connection) {
            return filterManagerService->exportOn(connection);
        });
        extension = AgentXPC::create(std::move(parts));
        extension->startListener();
        if (!extension->isListening()) return "the extension's endpoint is not listening";

        // The app's side: its suite and its client, connected once the configuration says filtering is on.
        filterManager = std::make_unique<platform::FilterManager>(address, ClientXPC::machServiceName);
        bool loaded = false;
        filterManager->loadFromPreferences([&](auto error) { MainQueue::async([&, error] { loaded = !error; }); });
        if (!QTest::qWaitFor([&] { return loaded; }, kWaitMs)) return "the filter configuration did not load";
        if (!filterManager->isEnabled()) return "the filter configuration is not enabled";
        appPlatform = std::make_unique<AppPlatform>(*platform::Bundle::atPath(dir.path()));
        appPlatform->bus = address;
        appPlatform->filterManager = filterManager.get();
        appPlatform->groupDefaults = DefaultsSuite::open(kAppGroup, kAppGroup, ContainerRole::app);
        // This app's lists are the ones the test makes: nothing to take back from the extension first.
        appPlatform->listsStoredAtStart = true;
        ClientXPC::Hooks hooks;
        hooks.showPushRefused = [this](const std::string& reason) { refusals.push_back(reason); };
        LogCapture log;
        client = std::make_unique<ClientXPC>(*appPlatform, std::move(hooks));
        if (!QTest::qWaitFor([&] { return client->hasConnection(); }, kWaitMs))
            return "the app's client did not connect";
        // The connection sends the app's suite of its own a moment later: the tests' pushes come after it, so
        // that its answer is not taken for theirs.
        if (!QTest::qWaitFor([&] { return log.contains("Shared defaults updated: 1"); }, kWaitMs))
            return "the app's first push was not answered";
        return {};
    }
};

#define BUILD_SCENE(scene)                                                                                             \
    BusScene scene;                                                                                                    \
    {                                                                                                                  \
        std::string skip;                                                                                              \
        const std::string failed = scene.build(&skip);                                                                 \
        if (!skip.empty()) QSKIP(skip.c_str());                                                                        \
        QVERIFY2(failed.empty(), failed.c_str());                                                                      \
    }

class StoresBusTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { setMainBundleIdentifier("com.tarnwick.macos.agent"); }

    void anAddedDenyEntryReachesTheExtensionsSnapshot() {
        BUILD_SCENE(scene);
        const auto& suite = scene.appPlatform->groupDefaults;
        DenyRules deny(suite);
        AllowRules allow(suite, deny);
        RestrictionSettings restrictions(suite);
        WebViewModel model(allow, deny, restrictions, [&scene] { scene.client->updateSharedDefaults(); });
        QVERIFY(!lists(scene.daemonSettings->snapshot()->domainBlackList, "blocked.example"));

        model.openDialog(WebViewModel::WebDialogVisible::Deny, WebViewModel::WebDialogTarget::Domain);
        QCOMPARE(model.validateDomain("blocked.example"), QString());
        model.addRule("blocked.example");

        QTRY_VERIFY2_WITH_TIMEOUT(lists(scene.daemonSettings->snapshot()->domainBlackList, "blocked.example"),
                                  "the extension's snapshot does not list the new deny entry", kWaitMs);
        // The deny store reloads beside the snapshot, on a thread of its own: it may have the entry a moment later.
        const RuleKey key{RuleType::domain, "blocked.example"};
        QTRY_VERIFY2_WITH_TIMEOUT(scene.daemonDeny->itemState().count(key) == 1,
                                  "the extension's deny store does not hold the new entry", kWaitMs);
        QCOMPARE(scene.daemonDeny->itemState().at(key).source, RuleSource::localSetting);
    }

    // A suite whose deny list the extension cannot read is refused with the reason: the app logs both as an
    // error, and each side keeps what it had.
    void aRefusedPushIsLoggedWithItsReasonAndChangesNeitherSide() {
        BUILD_SCENE(scene);
        const std::string kept = R"([{"domain":"kept.example","type":"domain","managed":false,"title":""}])";
        QVERIFY(scene.daemonSuite->set("BlackListPrefs", kept));
        scene.daemonSettings->loadDefaults();
        const auto& suite = scene.appPlatform->groupDefaults;
        QVERIFY(suite->set("BlackListPrefs", "[{\"domain\": \"cut.example\""));
        QVERIFY(suite->set("appSettings", "[]"));
        const auto appBefore = suite->dictionaryRepresentation();

        LogCapture logs;
        scene.client->updateSharedDefaults();
        const std::string line = "Shared defaults refused by the filter: the deny list (BlackListPrefs) cannot be "
                                 "read: the text is not JSON";
        QTRY_VERIFY2_WITH_TIMEOUT(!logs.entries(line).empty(), "the app did not log the refusal", kWaitMs);
        QCOMPARE(logs.entries(line).front().level, oslog::Level::error);
        // The person is told too, with the same reason.
        QCOMPARE(scene.refusals.size(), 1u);
        QVERIFY(scene.refusals.front().rfind("the deny list (BlackListPrefs) cannot be read: the text is not JSON",
                                             0) == 0);
        QVERIFY(logs.startingWith("Failed to update shared defaults").empty()); // an answer, not a failed call
        QCOMPARE(suite->dictionaryRepresentation(), appBefore);
        QCOMPARE(scene.daemonSuite->string("BlackListPrefs"), std::optional<std::string>(kept));
        QVERIFY(!scene.daemonSuite->object("appSettings"));
        QCOMPARE(scene.daemonSettings->snapshot()->domainBlackList, std::vector<std::string>{"kept.example"});
    }
};

QTEST_GUILESS_MAIN(StoresBusTest)
#include "StoresBusTest.moc"
