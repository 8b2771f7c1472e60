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
#include "tests/support/PrivateBus.h"
#include "tests/support/TempDir.h"

#include <QTest>

#include <algorithm>

using namespace tw;
using namespace tw::app;
using platform::ContainerRole;
using platform::DefaultsSuite;

namespace {

constexpr int kWaitMs = 15000;
constexpr const char* kAppGroup = "Q3VN8KT2XW.com.tarnwick.macos.agent";

bool lists(const std::vector<std::string>& list, const std::string& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
}

} // namespace

class StoresBusTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { setMainBundleIdentifier("com.tarnwick.macos.agent"); }

    void anAddedDenyEntryReachesTheExtensionsSnapshot() {
        std::string why;
        auto bus = test::PrivateBus::start(&why);
        if (!bus) QSKIP(why.c_str());
        test::TempDir dir("tw-stores-bus");
        qputenv(platform::kContainerRootEnv, QByteArray::fromStdString(dir.path().string()));
        const auto address = platform::BusAddress::at(bus->address());

        // The extension's side: its suite, lists, snapshot and IPC endpoint with the filter manager, filtering on.
        auto daemonSuite =
            DefaultsSuite::open(AgentDefaults::kSuiteName, AgentDefaults::kSuiteName, ContainerRole::extension);
        auto daemonStandard = DefaultsSuite::openFile(dir.path() / "daemon-standard.json");
        QVERIFY(daemonSuite && daemonStandard);
        const auto configuration = dir.path() / "config" / platform::FilterConfiguration::kFileName;
        platform::FilterConfiguration enabled;
        enabled.enabled = true;
        QVERIFY(enabled.save(configuration));
        auto filterManagerService =
            std::make_shared<platform::FilterManagerService>(std::make_shared<AgentFilterManager>(configuration));
        auto daemonDeny = std::make_shared<AgentDenyRules>(daemonSuite);
        auto daemonSettings = std::make_shared<AgentDefaults>(daemonSuite);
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
        auto extension = AgentXPC::create(std::move(parts));
        extension->startListener();
        QVERIFY2(extension->isListening(), "the extension's endpoint is not listening");

        // The app's side: its suite, its client (connected once the configuration says filtering is on), the stores
        // and the deny screen's model, which sends through the client.
        platform::FilterManager filterManager(address, ClientXPC::machServiceName);
        bool loaded = false;
        filterManager.loadFromPreferences([&](auto error) { MainQueue::async([&, error] { loaded = !error; }); });
        QTRY_VERIFY2_WITH_TIMEOUT(loaded, "the filter configuration did not load", kWaitMs);
        QVERIFY(filterManager.isEnabled());
        AppPlatform platform{*platform::Bundle::atPath(dir.path())};
        platform.bus = address;
        platform.filterManager = &filterManager;
        platform.groupDefaults = DefaultsSuite::open(kAppGroup, kAppGroup, ContainerRole::app);
        // This app's lists are the ones the deny model below makes: nothing to take back from the extension first.
        platform.listsStoredAtStart = true;
        auto client = std::make_unique<ClientXPC>(platform, ClientXPC::Hooks{});
        QTRY_VERIFY2_WITH_TIMEOUT(client->hasConnection(), "the app's client did not connect", kWaitMs);

        DenyRules deny(platform.groupDefaults);
        AllowRules allow(platform.groupDefaults, deny);
        RestrictionSettings restrictions(platform.groupDefaults);
        WebViewModel model(allow, deny, restrictions, [&client] { client->updateSharedDefaults(); });
        QVERIFY(!lists(daemonSettings->snapshot()->domainBlackList, "blocked.example"));

        model.openDialog(WebViewModel::WebDialogVisible::Deny, WebViewModel::WebDialogTarget::Domain);
        QCOMPARE(model.validateDomain("blocked.example"), QString());
        model.addRule("blocked.example");

        QTRY_VERIFY2_WITH_TIMEOUT(lists(daemonSettings->snapshot()->domainBlackList, "blocked.example"),
                                  "the extension's snapshot does not list the new deny entry", kWaitMs);
        const auto entries = daemonDeny->itemState();
        auto it = entries.find(RuleKey{RuleType::domain, "blocked.example"});
        QVERIFY(it != entries.end());
        QCOMPARE(it->second.source, RuleSource::localSetting);

        client.reset();
        extension->shutdown();
    }
};

QTEST_GUILESS_MAIN(StoresBusTest)
#include "StoresBusTest.moc"
