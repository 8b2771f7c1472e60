#pragma once

// The on/off state of the filter's features. The stored form, under "appSettings" in the app-group suite, is
// the compact JSON array of {"key", "cloudValue", "localValue"}, one entry per feature ever stored; the daemon
// reads it to decide which categories to filter. A feature is on when either value is true, and counts as
// managed while the console's value is true. The store also publishes the app's version, its notice line and
// the date of the last rules update.
//
// Lives on the main thread and is called only there. Its writes are made by the app's suite writer, in the order
// they were asked for; a switch is shown once the suite has it.

#include "Tarnwick/stores/AppSettingRule.h"
#include "platform/defaults/DefaultsSuite.h"

#include <QDateTime>
#include <QObject>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw::app {

class AppSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString sharedDefaultName READ sharedDefaultName CONSTANT)
    Q_PROPERTY(tw::app::AppSettingRulesModel* appSettingRuleState READ appSettingRuleModel CONSTANT)
    Q_PROPERTY(QString appVersion READ appVersion NOTIFY appVersionChanged)
    Q_PROPERTY(QString appCopyright READ appCopyright NOTIFY appCopyrightChanged)
    Q_PROPERTY(QString rulesUpdate READ rulesUpdate WRITE setRulesUpdate NOTIFY rulesUpdateChanged)

public:
    /// The version texts of the program ("2.4" and "118" give "2.4.118"); either may be missing.
    struct BundleVersion {
        std::optional<QString> shortVersion;
        std::optional<QString> build;
        /// This build's version and build number, as CMake set them.
        static BundleVersion ofThisBuild();
    };

    /// Works on `suite` and runs initializeSettings.
    explicit AppSettings(std::shared_ptr<platform::DefaultsSuite> suite,
                         BundleVersion version = BundleVersion::ofThisBuild(), QObject* parent = nullptr);

    /// The app's store over SharedDefaults::shared(), made on first use (on the main thread).
    static AppSettings& shared();

    QString sharedDefaultName() const;
    const QList<AppSettingRule>& appSettingRuleState() const { return m_rules.rules(); }
    AppSettingRulesModel* appSettingRuleModel() { return &m_rules; }
    QString appVersion() const { return m_appVersion; }
    QString appCopyright() const { return m_appCopyright; }
    QString rulesUpdate() const { return m_rulesUpdate; }
    void setRulesUpdate(const QString& text);

    /// Reloads everything from the suite: the rules date, the version and the switches.
    Q_INVOKABLE void initializeSettings();
    /// Sets appVersion from the program's version and build; unchanged when either is missing.
    void computeVersion();
    /// Publishes the stored switches, or stores every feature's default when none can be read.
    void loadSettings();
    /// The stored switches; none when nothing is stored, the text cannot be read, it names a feature this
    /// program does not know, or it is empty.
    std::optional<QList<AppSettingRule>> decodeStored() const;
    /// Stores one feature's switch (the console's value with managedSetting, else the user's) and, once the
    /// suite has it, publishes it.
    Q_INVOKABLE void storeSetting(tw::AppSetting setting, bool value, tw::RuleSource source);
    /// Changes or adds one published rule.
    void updateRuleState(AppSetting setting, bool value, RuleSource source);
    /// Applies the console's feature map: a feature it names takes the console's value, every other one its
    /// default as the user's value; once written, publishes what is stored.
    void applyCloudNetwork(const std::map<std::string, bool>& network);
    /// Records the time of a rules-file update and, once written, publishes the stored date.
    void setRulesUpdated(const QDateTime& date);

signals:
    void appVersionChanged();
    void appCopyrightChanged();
    void rulesUpdateChanged();

private:
    /// The stored entries (none stored: an empty list); false, logged, when the stored text cannot be read.
    static bool readStoredEntries(const platform::DefaultsSuite& suite, std::vector<AppSettingsStoredObject>& entries);
    /// Sets one feature's value in the entries: the console's with managedSetting, else the user's.
    static void setStoredEntry(std::vector<AppSettingsStoredObject>& entries, AppSetting setting, bool value,
                               RuleSource source);
    /// Writes the entries; false, logged, when the suite did not take them.
    static bool writeStoredEntries(platform::DefaultsSuite& suite, const std::vector<AppSettingsStoredObject>& entries);
    void setAppVersion(const QString& version);
    QString storedRulesDate() const;

    std::shared_ptr<platform::DefaultsSuite> m_suite;
    BundleVersion m_version;
    AppSettingRulesModel m_rules;
    QString m_appVersion;
    QString m_appCopyright;
    QString m_rulesUpdate = QStringLiteral("-");
};

} // namespace tw::app
