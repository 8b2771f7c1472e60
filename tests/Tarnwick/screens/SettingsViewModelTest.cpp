// The feature switches as the screens see them: mirrored one main-loop turn after the store, four features
// hidden, switches that central management turned on locked, and a switch change stored as the user's and sent
// to the extension once.

#include "Tarnwick/common/SuiteWriter.h"
#include "Tarnwick/screens/monitoring/SettingsViewModel.h"
#include "Tarnwick/stores/AppSettings.h"
#include "platform/defaults/DefaultsSuite.h"
#include "shared/SharedDefaults.h"
#include "tests/support/TempDir.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

using namespace tw;
using namespace tw::app;

namespace {

QStringList shownKeys(const SettingRowsModel& model) {
    QStringList keys;
    for (const auto& rule : model.rules()) keys << QString::fromUtf8(descriptor(rule.appSetting).key.data());
    return keys;
}

/// Waits until the store's queued writes are made and what it shows once stored is shown.
bool settle() {
    return QTest::qWaitFor([] { return SuiteWriter::shared().settled(); }, 10000);
}

/// The store's shown features, in its order.
QStringList shownInStore(const AppSettings& store) {
    QStringList keys;
    for (const auto& rule : store.appSettingRuleState())
        if (!SettingsViewModel::isHidden(rule.appSetting)) keys << QString::fromUtf8(descriptor(rule.appSetting).key.data());
    return keys;
}

/// Waits until the store holds all 17 features (it publishes its defaults one by one, as the suite takes them)
/// and the model mirrors that final state. Waiting for 13 rows alone could end while the store still lacked
/// its last, hidden, feature.
bool mirrorsAllFeatures(const AppSettings& store, const SettingsViewModel& vm) {
    return QTest::qWaitFor([&] {
        return store.appSettingRuleState().size() == kAppSettingCount && shownKeys(vm.stateModel()) == shownInStore(store);
    }, 30000);
}

int rowOf(const SettingRowsModel& model, AppSetting setting) {
    for (int i = 0; i < model.rules().size(); ++i)
        if (model.rules()[i].appSetting == setting) return i;
    return -1;
}

} // namespace

class SettingsViewModelTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempDir> m_dir;
    std::shared_ptr<platform::DefaultsSuite> m_suite;

private slots:
    void init() {
        m_dir = std::make_unique<test::TempDir>("tw-settings-vm");
        m_suite = platform::DefaultsSuite::openFile(m_dir->path() / "group.json");
    }
    void cleanup() { QVERIFY(settle()); }

    void mirrorsTheStoreOneTurnLaterWithoutTheHiddenFeatures() {
        AppSettings store(m_suite, {QStringLiteral("1.4"), QStringLiteral("318")});
        SettingsViewModel vm(store, [] {});
        QAbstractItemModelTester tester(vm.state(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Before the first delivery: the initial values.
        QCOMPARE(vm.rulesUpdateDate(), QStringLiteral("-"));
        QCOMPARE(vm.appVersion(), QString());
        QCOMPARE(vm.state()->rowCount(), 0);

        QVERIFY2(mirrorsAllFeatures(store, vm), "the model did not mirror the store's 17 features");
        QCOMPARE(vm.state()->rowCount(), 13);
        QTRY_COMPARE_WITH_TIMEOUT(vm.appVersion(), store.appVersion(), 30000);
        QVERIFY(!vm.appVersion().isEmpty());
        for (const auto& rule : vm.stateModel().rules()) QVERIFY(!SettingsViewModel::isHidden(rule.appSetting));
        for (AppSetting hidden : {AppSetting::forensic, AppSetting::gateway, AppSetting::shell, AppSetting::execute})
            QCOMPARE(rowOf(vm.stateModel(), hidden), -1);
        int hiddenInStore = 0;
        for (const auto& rule : store.appSettingRuleState()) hiddenInStore += SettingsViewModel::isHidden(rule.appSetting);
        QCOMPARE(hiddenInStore, 4);
        QCOMPARE(store.appSettingRuleState().size(), 17);
        // The store's order is kept (mirrorsAllFeatures compared it).

        store.setRulesUpdate(QStringLiteral("December 12, 2026"));
        QCOMPARE(vm.rulesUpdateDate(), QStringLiteral("-")); // not before the main loop turns
        QTRY_COMPARE_WITH_TIMEOUT(vm.rulesUpdateDate(), QStringLiteral("December 12, 2026"), 30000);
    }

    void managedSwitchesThatAreOnCannotBeSwitchedOff() {
        AppSettings store(m_suite, {QStringLiteral("1.4"), QStringLiteral("318")});
        store.storeSetting(AppSetting::advertising, true, RuleSource::managedSetting);
        store.storeSetting(AppSetting::crypto, false, RuleSource::managedSetting);
        store.storeSetting(AppSetting::phishing, true, RuleSource::localSetting);
        QVERIFY(settle());
        SettingsViewModel vm(store, [] {});
        QVERIFY2(mirrorsAllFeatures(store, vm), "the model did not mirror the store's 17 features");
        auto disabled = [&](AppSetting s) {
            return vm.state()->data(vm.state()->index(rowOf(vm.stateModel(), s)), SettingRowsModel::SwitchDisabledRole).toBool();
        };
        QVERIFY(disabled(AppSetting::advertising));
        QVERIFY(!disabled(AppSetting::crypto));
        QVERIFY(!disabled(AppSetting::phishing));
        const QModelIndex advert = vm.state()->index(rowOf(vm.stateModel(), AppSetting::advertising));
        QCOMPARE(vm.state()->data(advert, SettingRowsModel::ImageRole).toString(), QStringLiteral("Set_Advert"));
        QVERIFY(!vm.state()->data(advert, SettingRowsModel::TitleRole).toString().isEmpty());
    }

    void aSwitchIsStoredAsTheUsersAndSentOnce() {
        AppSettings store(m_suite, {QStringLiteral("1.4"), QStringLiteral("318")});
        int sent = 0;
        SettingsViewModel vm(store, [&sent] { ++sent; });
        QVERIFY2(mirrorsAllFeatures(store, vm), "the model did not mirror the store's 17 features");
        const int row = rowOf(vm.stateModel(), AppSetting::tiktok);
        QSignalSpy changed(vm.state(), &QAbstractItemModel::dataChanged);
        QSignalSpy reset(vm.state(), &QAbstractItemModel::modelReset);
        vm.setSwitch(row, false);
        QCOMPARE(sent, 1);
        QVERIFY(settle());
        const auto stored = m_suite->string("appSettings");
        QVERIFY(stored && stored->find("tiktok_setting") != std::string::npos);
        // The switch moves when the store's change comes back, in place.
        QTRY_VERIFY_WITH_TIMEOUT(!vm.state()->data(vm.state()->index(row), SettingRowsModel::ValueRole).toBool(), 30000);
        QCOMPARE(reset.count(), 0);
        QVERIFY(changed.count() >= 1);
        QCOMPARE(vm.stateModel().rules()[row].source, RuleSource::localSetting);
    }
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    setMainBundleIdentifier("com.tarnwick.macos.agent");
    SettingsViewModelTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "SettingsViewModelTest.moc"
