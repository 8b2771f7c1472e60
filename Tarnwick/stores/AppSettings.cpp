#include "Tarnwick/stores/AppSettings.h"

#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/common/SuiteWriter.h"
#include "Tarnwick/stores/StoreSupport.h"
#include "base/StringHelpers.h"
#include "shared/SharedDefaults.h"

#include <QPointer>

namespace tw::app {

AppSettings::BundleVersion AppSettings::BundleVersion::ofThisBuild() {
    return BundleVersion{QStringLiteral(TARNWICK_VERSION), QStringLiteral(TARNWICK_BUILD)};
}

AppSettings::AppSettings(std::shared_ptr<platform::DefaultsSuite> suite, BundleVersion version, QObject* parent)
    : QObject(parent), m_suite(std::move(suite)), m_version(std::move(version)),
      m_appCopyright(QStringLiteral("Copyright © Tarnwick. All rights reserved.")) {
    initializeSettings();
}

AppSettings& AppSettings::shared() {
    // Lives as long as the program.
    static AppSettings* instance = new AppSettings(SharedDefaults::shared().groupDefaults());
    return *instance;
}

QString AppSettings::sharedDefaultName() const {
    return QString::fromLatin1(SharedDefaults::AppSettingsKey);
}

void AppSettings::setRulesUpdate(const QString& text) {
    TW_ASSERT_STORE_THREAD();
    if (m_rulesUpdate == text) return;
    m_rulesUpdate = text;
    emit rulesUpdateChanged();
}

void AppSettings::setAppVersion(const QString& version) {
    if (m_appVersion == version) return;
    m_appVersion = version;
    emit appVersionChanged();
}

QString AppSettings::storedRulesDate() const {
    return toQString(SharedDefaults(m_suite, nullptr).rulesUpdated());
}

void AppSettings::initializeSettings() {
    TW_ASSERT_STORE_THREAD();
    // Start-up chatter: in the process's log at debug level, never on standard output (it would flood every tool
    // that runs the app's objects), and without the app's logger, which a program without a bundle identifier
    // (a benchmark, a test) does not have.
    oslog::defaultLog().debug("AppSettings initializing");
    setRulesUpdate(storedRulesDate());
    computeVersion();
    loadSettings();
}

void AppSettings::computeVersion() {
    if (!m_version.shortVersion || !m_version.build) return;
    setAppVersion(*m_version.shortVersion + u'.' + *m_version.build);
}

void AppSettings::loadSettings() {
    TW_ASSERT_STORE_THREAD();
    if (auto stored = decodeStored()) {
        m_rules.reset(std::move(*stored));
        return;
    }
    for (AppSetting setting : allAppSettings()) {
        const AppSettingDescriptor d = settingDescriptor(setting);
        oslog::defaultLog().debug("App setting: %{public}s", d.title.toStdString());
        storeSetting(setting, d.defaultValue, RuleSource::localSetting);
    }
}

std::optional<QList<AppSettingRule>> AppSettings::decodeStored() const {
    auto text = m_suite ? m_suite->string(SharedDefaults::AppSettingsKey) : std::nullopt;
    if (!text) return std::nullopt;
    auto decoded = decodeList<AppSettingsStoredObject>(*text);
    if (!decoded) {
        appLogger().error("Error decoding Settings JSON: %s", decoded.error().description());
        return std::nullopt;
    }
    QList<AppSettingRule> rules;
    for (const auto& entry : *decoded) {
        auto setting = appSettingForKey(entry.key);
        if (!setting) return std::nullopt;
        AppSettingRule rule;
        rule.appSetting = *setting;
        rule.source = entry.cloudValue ? RuleSource::managedSetting : RuleSource::localSetting;
        rule.value = entry.cloudValue || entry.localValue;
        rules.append(rule);
    }
    if (rules.isEmpty()) return std::nullopt;
    return rules;
}

bool AppSettings::readStoredEntries(const platform::DefaultsSuite& suite,
                                    std::vector<AppSettingsStoredObject>& entries) {
    entries.clear();
    auto text = suite.string(SharedDefaults::AppSettingsKey);
    if (!text) return true;
    if (!isValidUtf8(*text)) {
        appLogger().error("Failed to convert JSON string to data.");
        return false;
    }
    auto decoded = decodeList<AppSettingsStoredObject>(*text);
    if (!decoded) {
        appLogger().error("Error decoding settings json: %s", decoded.error().description());
        return false;
    }
    entries = std::move(*decoded);
    return true;
}

void AppSettings::setStoredEntry(std::vector<AppSettingsStoredObject>& entries, AppSetting setting, bool value,
                                 RuleSource source) {
    const std::string key(descriptor(setting).key);
    const bool managed = source == RuleSource::managedSetting;
    bool found = false;
    for (auto& entry : entries) {
        if (entry.key != key) continue;
        found = true;
        (managed ? entry.cloudValue : entry.localValue) = value;
    }
    if (!found) entries.push_back(AppSettingsStoredObject{key, managed && value, !managed && value});
}

bool AppSettings::writeStoredEntries(platform::DefaultsSuite& suite,
                                     const std::vector<AppSettingsStoredObject>& entries) {
    // Only the suite's own answer tells that the switch was written: a failed write leaves the previous text,
    // which would read back just as well, and the screen would show a switch the daemon never gets.
    if (!suite.set(SharedDefaults::AppSettingsKey, encodeList(entries))) {
        appLogger().error("Failed to store updated settings JSON");
        return false;
    }
    return true;
}

void AppSettings::storeSetting(AppSetting setting, bool value, RuleSource source) {
    TW_ASSERT_STORE_THREAD();
    // Read, changed and written by the suite writer, behind the changes made before it; shown once stored.
    SuiteWriter::shared().write(
        m_suite,
        [setting, value, source](platform::DefaultsSuite& suite) {
            std::vector<AppSettingsStoredObject> entries;
            if (!readStoredEntries(suite, entries)) return false;
            setStoredEntry(entries, setting, value, source);
            return writeStoredEntries(suite, entries);
        },
        [self = QPointer<AppSettings>(this), setting, value, source](bool written) {
            if (written && self) self->updateRuleState(setting, value, source);
        });
}

void AppSettings::updateRuleState(AppSetting setting, bool value, RuleSource source) {
    TW_ASSERT_STORE_THREAD();
    const auto& rules = m_rules.rules();
    for (int row = 0; row < rules.size(); ++row) {
        if (rules.at(row).appSetting == setting) {
            m_rules.change(row, value, source);
            return;
        }
    }
    AppSettingRule rule;
    rule.appSetting = setting;
    rule.source = source;
    rule.value = value;
    m_rules.append(rule);
}

void AppSettings::applyCloudNetwork(const std::map<std::string, bool>& network) {
    TW_ASSERT_STORE_THREAD();
    // Every feature's value, as storeSetting would store it one after the other, goes into one write: the
    // console's map takes effect whole or not at all, and a suite that holds long lists is written once, not
    // once per feature.
    SuiteWriter::shared().write(
        m_suite,
        [network](platform::DefaultsSuite& suite) {
            std::vector<AppSettingsStoredObject> entries;
            if (!readStoredEntries(suite, entries)) return false;
            for (AppSetting setting : allAppSettings()) {
                const auto& d = descriptor(setting);
                if (d.cloudKey.empty()) continue;
                auto it = network.find(std::string(d.cloudKey));
                if (it != network.end())
                    setStoredEntry(entries, setting, it->second, RuleSource::managedSetting);
                else
                    setStoredEntry(entries, setting, d.defaultValue, RuleSource::localSetting);
            }
            return writeStoredEntries(suite, entries);
        },
        [self = QPointer<AppSettings>(this)](bool) {
            // What the suite holds now, written or not.
            if (self) self->m_rules.reset(self->decodeStored().value_or(QList<AppSettingRule>{}));
        });
}

void AppSettings::setRulesUpdated(const QDateTime& date) {
    TW_ASSERT_STORE_THREAD();
    const platform::Date stored{double(date.toMSecsSinceEpoch()) / 1000.0};
    SuiteWriter::shared().write(
        m_suite,
        [stored](platform::DefaultsSuite& suite) {
            if (suite.set(SharedDefaults::RulesUpdatedKey, stored)) return true;
            appLogger().error("Failed to store the rules update date");
            return false;
        },
        [self = QPointer<AppSettings>(this)](bool) {
            if (self) self->setRulesUpdate(self->storedRulesDate());
        });
}

} // namespace tw::app
