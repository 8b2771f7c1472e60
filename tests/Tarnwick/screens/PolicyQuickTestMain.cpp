// Qt Quick Test runner of the policy screens over the app's real stores in a temporary container, with the
// extension's real IPC endpoint on a private bus: the screens' pushes go through the app's real client and land
// in the extension's suite, which the tests read back through `PolicyBench`.

#include "Tarnwick/common/MainQueue.h"
#include "Tarnwick/common/SharedDefaultsSync.h"
#include "Tarnwick/common/SuiteWriter.h"
#include "Tarnwick/control/ClientXPC.h"
#include "Tarnwick/screens/policy/AppTranslator.h"
#include "Tarnwick/screens/theme/ScreensEngine.h"
#include "Tarnwick/stores/AllowRules.h"
#include "Tarnwick/stores/DenyRules.h"
#include "Tarnwick/stores/GeoRules.h"
#include "Tarnwick/stores/RestrictionSettings.h"
#include "com_tarnwick_macos_agent_filter/services/AgentAllowDenyBase.h"
#include "com_tarnwick_macos_agent_filter/services/AgentFilterManager.h"
#include "com_tarnwick_macos_agent_filter/services/AgentXPC.h"
#include "com_tarnwick_macos_agent_filter/services/EventService.h"
#include "platform/netext/FilterConfiguration.h"
#include "shared/AgentDefaults.h"
#include "shared/SharedDefaults.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/ScreensTestStart.h"
#include "tests/support/TempDir.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QTest>
#include <QtQuickTest>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

using namespace tw;
using namespace tw::app;

namespace {

/// What the QML tests reach of the world around the screens.
class PolicyBench : public QObject {
    Q_OBJECT
    Q_PROPERTY(int pushes READ pushes NOTIFY pushesChanged)
public:
    std::shared_ptr<platform::DefaultsSuite> appSuite;
    std::shared_ptr<platform::DefaultsSuite> extensionSuite;
    std::filesystem::path appSuitePath;

    int pushes() const { return m_pushes; }
    void pushed() {
        ++m_pushes;
        emit pushesChanged();
    }

    /// Empty lists, the five default countries, no locks, writes working; waits until all of it is stored.
    Q_INVOKABLE bool reset() {
        mendWrites();
        for (const char* key : {SharedDefaults::AllowRulesKey, SharedDefaults::DenyRulesKey})
            appSuite->set(key, "[]");
        appSuite->remove(SharedDefaults::GeoRulesKey);
        appSuite->remove(SharedDefaults::restrictionSettingskey);
        AllowRules::shared().load();
        DenyRules::shared().load();
        GeoRules::shared().load();
        RestrictionSettings::shared().applyCloud({});
        const bool settled = QTest::qWaitFor([] { return SuiteWriter::shared().settled(); }, 30000);
        m_pushes = 0;
        emit pushesChanged();
        return settled;
    }
    Q_INVOKABLE void restrict(bool allowLock, bool denyLock, bool geographyLock) {
        RestrictionSettings::shared().applyCloud(
            {.geographyLock = geographyLock, .allowLock = allowLock, .denyLock = denyLock});
    }
    /// A list entry that arrives from elsewhere (the console, another window): user or managed.
    Q_INVOKABLE void addEntry(bool allow, bool domain, const QString& value, bool managed) {
        RulesBase& list = allow ? static_cast<RulesBase&>(AllowRules::shared()) : DenyRules::shared();
        const RuleType type = domain ? RuleType::domain : RuleType::macos;
        if (managed)
            list.applyCloudRules({RuleResponse{value.toStdString(), std::nullopt, domain ? "domain" : "macos"}}, false);
        else
            list.addRule(type, value, {});
    }
    /// The countries blocked in the app's store, "code" or "code (managed)", sorted.
    Q_INVOKABLE QStringList blockedCountries() const {
        QStringList out;
        for (const auto& [code, rule] : GeoRules::shared().items())
            out << QString::fromStdString(code) + (rule.source == RuleSource::managedSetting ? " (managed)" : "");
        return out;
    }
    /// The entries of a list or the country codes as the extension's suite holds them, sorted.
    Q_INVOKABLE QStringList extensionList(const QString& key) const {
        QStringList out;
        const auto text = extensionSuite->string(key.toStdString());
        if (!text) return out;
        const auto rows = nlohmann::json::parse(*text, nullptr, false);
        if (!rows.is_array()) return out;
        for (const auto& row : rows) {
            if (row.contains("domain"))
                out << QString::fromStdString(row.value("domain", ""));
            else if (row.contains("code"))
                out << QString::fromStdString(row.value("code", ""));
        }
        out.sort();
        return out;
    }
    /// Every write of the app's suite fails from now on (its lock cannot be taken), as on a full disk.
    Q_INVOKABLE void breakWrites() {
        (void)QTest::qWaitFor([] { return SuiteWriter::shared().settled(); }, 30000);
        const auto lock = appSuitePath.string() + ".lock";
        std::filesystem::remove(lock);
        std::filesystem::create_directory(lock);
    }
    Q_INVOKABLE void mendWrites() {
        std::error_code ignored;
        const auto lock = appSuitePath.string() + ".lock";
        if (std::filesystem::is_directory(lock)) std::filesystem::remove(lock, ignored);
    }
    Q_INVOKABLE bool settled() const { return SuiteWriter::shared().settled(); }

signals:
    void pushesChanged();

private:
    int m_pushes = 0;
};

} // namespace

class PolicySetup : public QObject {
    Q_OBJECT
    test::TempDir m_dir{"tw-policy-quick"};
    std::unique_ptr<test::PrivateBus> m_bus;
    std::shared_ptr<platform::FilterManagerService> m_filterManagerService;
    std::shared_ptr<AgentXPC> m_extension;
    std::unique_ptr<platform::FilterManager> m_filterManager;
    std::unique_ptr<AppPlatform> m_platform;
    std::unique_ptr<ClientXPC> m_client;
    PolicyBench m_bench;

    [[noreturn]] static void fail(const char* why) {
        std::fprintf(stderr, "policy screens test: %s\n", why);
        std::exit(1);
    }

public slots:
    void applicationAvailable() {
        test::startScreens();
        test::isolateIn(QString::fromStdString(m_dir.path().string()), true); // the extension's bus is given below
        setMainBundleIdentifier("com.tarnwick.macos.agent");
        std::string why;
        m_bus = test::PrivateBus::start(&why);
        if (!m_bus) fail(why.c_str());
        const auto address = platform::BusAddress::at(m_bus->address());

        // The extension's side: its suite, lists and IPC endpoint with the filter manager, filtering on.
        auto extensionSuite = platform::DefaultsSuite::open(AgentDefaults::kSuiteName, AgentDefaults::kSuiteName,
                                                            platform::ContainerRole::extension);
        auto extensionStandard = platform::DefaultsSuite::openFile(m_dir.path() / "extension-standard.json");
        const auto configuration = m_dir.path() / "config" / platform::FilterConfiguration::kFileName;
        platform::FilterConfiguration enabled;
        enabled.enabled = true;
        if (!extensionSuite || !extensionStandard || !enabled.save(configuration)) fail("the extension's files");
        m_filterManagerService =
            std::make_shared<platform::FilterManagerService>(std::make_shared<AgentFilterManager>(configuration));
        auto deny = std::make_shared<AgentDenyRules>(extensionSuite);
        AgentXPC::Parts parts;
        parts.bus = address;
        parts.groupDefaults = extensionSuite;
        parts.standardDefaults = extensionStandard;
        parts.events = std::make_shared<EventService>(extensionSuite);
        parts.allowRules = std::make_shared<AgentAllowRules>(extensionSuite, deny);
        parts.denyRules = deny;
        parts.settings = std::make_shared<AgentDefaults>(extensionSuite);
        auto service = m_filterManagerService;
        parts.objects.push_back([service](sdbus::IConnection& connection) { return service->exportOn(connection); });
        m_extension = AgentXPC::create(std::move(parts));
        m_extension->startListener();
        if (!m_extension->isListening()) fail("the extension's endpoint is not listening");

        // The app's side: its client, connected once the configuration says filtering is on; every push the
        // screens make goes through it, counted.
        m_filterManager = std::make_unique<platform::FilterManager>(address, ClientXPC::machServiceName);
        bool loaded = false;
        m_filterManager->loadFromPreferences([&](auto error) { MainQueue::async([&, error] { loaded = !error; }); });
        if (!QTest::qWaitFor([&] { return loaded; }, 30000)) fail("the filter configuration did not load in 30 s");
        const std::string group = SharedDefaults::groupName("com.tarnwick.macos.agent");
        m_platform = std::make_unique<AppPlatform>(AppPlatform{*platform::Bundle::atPath(m_dir.path())});
        m_platform->bus = address;
        m_platform->filterManager = m_filterManager.get();
        m_platform->groupDefaults = platform::DefaultsSuite::open(group, group, platform::ContainerRole::app);
        m_client = std::make_unique<ClientXPC>(*m_platform, ClientXPC::Hooks{});
        if (!QTest::qWaitFor([&] { return m_client->hasConnection(); }, 30000))
            fail("the app's client did not connect in 30 s");
        // A fresh app takes the extension's lists in before it sends its own; the tests start after that.
        if (!QTest::qWaitFor([&] { return !m_client->awaitingLists(); }, 30000))
            fail("the app's client did not take the extension's lists in 30 s");
        installSharedDefaultsUpdater([this] {
            m_bench.pushed();
            m_client->updateSharedDefaults();
        });

        m_bench.appSuite = m_platform->groupDefaults;
        m_bench.appSuitePath = m_platform->groupDefaults->path();
        m_bench.extensionSuite = extensionSuite;
        installAppTranslator();
    }
    void qmlEngineAvailable(QQmlEngine* engine) {
        setUpScreensEngine(*engine);
        engine->rootContext()->setContextProperty(QStringLiteral("PolicyBench"), &m_bench);
    }
    void cleanupTestCase() {
        installSharedDefaultsUpdater({});
        SuiteWriter::shared().drain();
        m_client.reset();
        if (m_extension) m_extension->shutdown();
    }
};

QUICK_TEST_MAIN_WITH_SETUP(screens_policy, PolicySetup)
#include "PolicyQuickTestMain.moc"
