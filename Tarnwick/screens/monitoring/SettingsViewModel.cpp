/*
 * Copies the feature store's rules and three texts into this object, and hands switch changes back
 * to the store. A signal from the store only queues a mirror function; that function reads the
 * store as it is when it runs, so several queued runs in a row end in the same result. New rules
 * then go through the row model's assign, which picks a reset or single-row updates. A switch
 * change never touches a row directly: it goes to the store and returns by the same path.
 */
#include "Tarnwick/screens/monitoring/SettingsViewModel.h"

#include "Tarnwick/common/SharedDefaultsSync.h"

#include <QCoreApplication>

namespace tw::app {
namespace {

// A string_view need not end in a null character, so its length is passed along.
QString fromView(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

} // namespace

int SettingRowsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_rules.size()); }

QVariant SettingRowsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= m_rules.size()) return {};
    const AppSettingRule& rule = m_rules.at(index.row());
    switch (role) {
    case IdRole: return rule.id.toString(QUuid::WithoutBraces);
    case AppSettingRole: return int(rule.appSetting);
    case SourceRole: return int(rule.source);
    case ValueRole: return rule.value;
    case ImageRole: return fromView(imageName(rule.appSetting));
    case TitleRole: return settingDescriptor(rule.appSetting).title;
    case DescriptionRole: {
        // The translation lookup needs null-terminated text; this string provides it and lives
        // until the call returns.
        const std::string key(infoKey(rule.appSetting));
        return QCoreApplication::translate("Localizable", key.c_str());
    }
    // Both parts are needed: a managed rule that is off can still be switched on here.
    case SwitchDisabledRole: return rule.source == RuleSource::managedSetting && rule.value;
    default: return {};
    }
}

QHash<int, QByteArray> SettingRowsModel::roleNames() const {
    return {{IdRole, "ruleId"},   {AppSettingRole, "appSetting"}, {SourceRole, "source"},
            {ValueRole, "value"}, {ImageRole, "image"},           {TitleRole, "title"},
            {DescriptionRole, "desc"}, {SwitchDisabledRole, "isSwitchDisabled"}};
}

void SettingRowsModel::assign(QList<AppSettingRule> rules) {
    // The same ids in the same order count as the same rules. Going from [a, b] to [b, a] already
    // differs at the first row and takes the reset.
    bool sameRules = rules.size() == m_rules.size();
    for (qsizetype i = 0; sameRules && i < rules.size(); ++i) sameRules = rules[i].id == m_rules[i].id;
    if (!sameRules) {
        beginResetModel();
        m_rules = std::move(rules);
        endResetModel();
        return;
    }
    for (qsizetype i = 0; i < rules.size(); ++i) {
        // Only these two fields are compared, on the assumption that an id keeps its feature:
        // icon, title and description all derive from the feature.
        if (rules[i].value == m_rules[i].value && rules[i].source == m_rules[i].source) continue;
        m_rules[i] = rules[i];
        // The disabled flag is computed from source and value, so it has to be announced with
        // them.
        emit dataChanged(index(int(i)), index(int(i)), {SourceRole, ValueRole, SwitchDisabledRole});
    }
}

SettingsViewModel::SettingsViewModel(QObject* parent) : SettingsViewModel(AppSettings::shared(), {}, parent) {}

SettingsViewModel::SettingsViewModel(AppSettings& store, std::function<void()> sendSuite, QObject* parent)
    : QObject(parent), m_store(&store), m_sendSuite(std::move(sendSuite)) {
    // Tests the member, since the parameter has been moved from. An empty function would throw
    // when setSwitch calls it.
    if (!m_sendSuite) m_sendSuite = [] { updateSharedDefaults(); };
    // Each publisher is received on the main loop's next turn, the current value first; the connections end
    // with this object.
    auto* rules = store.appSettingRuleModel();
    // All four kinds of change lead to the same full read, so the slot needs no row numbers from
    // the signal.
    connect(rules, &QAbstractItemModel::modelReset, this, &SettingsViewModel::mirrorRules, Qt::QueuedConnection);
    connect(rules, &QAbstractItemModel::rowsInserted, this, &SettingsViewModel::mirrorRules, Qt::QueuedConnection);
    connect(rules, &QAbstractItemModel::rowsRemoved, this, &SettingsViewModel::mirrorRules, Qt::QueuedConnection);
    connect(rules, &QAbstractItemModel::dataChanged, this, &SettingsViewModel::mirrorRules, Qt::QueuedConnection);
    connect(&store, &AppSettings::appVersionChanged, this, &SettingsViewModel::mirrorVersion, Qt::QueuedConnection);
    connect(&store, &AppSettings::appCopyrightChanged, this, &SettingsViewModel::mirrorCopyright, Qt::QueuedConnection);
    connect(&store, &AppSettings::rulesUpdateChanged, this, &SettingsViewModel::mirrorRulesUpdate, Qt::QueuedConnection);
    // Queued after the connections are made, so no change falls between the first read and the
    // signals. With this object as context, the call is dropped if the object is destroyed first.
    QMetaObject::invokeMethod(this, [this] {
        mirrorRules();
        mirrorVersion();
        mirrorCopyright();
        mirrorRulesUpdate();
    }, Qt::QueuedConnection);
}

bool SettingsViewModel::isHidden(AppSetting setting) {
    return setting == AppSetting::forensic || setting == AppSetting::gateway || setting == AppSetting::shell ||
           setting == AppSetting::execute;
}

void SettingsViewModel::setSwitch(int row, bool value) {
    // The row counts shown rules, not the store's. If the store lists a hidden feature first, row
    // 0 here is the store's second rule, so the feature is looked up in m_state and passed by
    // name.
    if (!m_store || row < 0 || row >= m_state.rules().size()) return;
    m_store->storeSetting(m_state.rules().at(row).appSetting, value, RuleSource::localSetting);
    m_sendSuite();
}

void SettingsViewModel::mirrorRules() {
    if (!m_store) return;
    QList<AppSettingRule> shown;
    for (const AppSettingRule& rule : m_store->appSettingRuleState())
        if (!isHidden(rule.appSetting)) shown.append(rule);
    m_state.assign(std::move(shown));
}

void SettingsViewModel::mirrorVersion() {
    if (!m_store || m_store->appVersion() == m_appVersion) return;
    m_appVersion = m_store->appVersion();
    emit appVersionChanged();
}

void SettingsViewModel::mirrorCopyright() {
    if (!m_store || m_store->appCopyright() == m_appCopyright) return;
    m_appCopyright = m_store->appCopyright();
    emit appCopyrightChanged();
}

void SettingsViewModel::mirrorRulesUpdate() {
    // The text starts as "-", so even an empty date from the store replaces it and is signalled.
    if (!m_store || m_store->rulesUpdate() == m_rulesUpdateDate) return;
    m_rulesUpdateDate = m_store->rulesUpdate();
    emit rulesUpdateDateChanged();
}

} // namespace tw::app
