/*
 * Joins the feature table's fixed data with texts in the app's language, and serves the switches
 * to views as a flat list whose changes are announced through the model's signals.
 */
#include "Tarnwick/stores/AppSettingRule.h"

#include "Tarnwick/stores/StoreSupport.h"

namespace tw::app {

AppSettingDescriptor settingDescriptor(AppSetting setting) {
    const auto& d = descriptor(setting);
    return AppSettingDescriptor{toQString(d.key), localizedString(d.titleKey), localizedString(d.summaryKey),
                                toQString(d.cloudKey), d.defaultValue};
}

int AppSettingRulesModel::rowCount(const QModelIndex& parent) const {
    // List items have no children; otherwise a view that asks below an item would find the whole
    // list again.
    return parent.isValid() ? 0 : int(m_rules.size());
}

QVariant AppSettingRulesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= m_rules.size()) return {};
    const AppSettingRule& rule = m_rules.at(index.row());
    switch (role) {
    case IdRole:
        return rule.id;
    case AppSettingRole:
        return int(rule.appSetting);
    case KeyRole:
        return toQString(descriptor(rule.appSetting).key);
    case SourceRole:
        return int(rule.source);
    case ValueRole:
        return rule.value;
    default:
        return {};
    }
}

QHash<int, QByteArray> AppSettingRulesModel::roleNames() const {
    return {
        {IdRole, "id"}, {AppSettingRole, "appSetting"}, {KeyRole, "key"}, {SourceRole, "source"}, {ValueRole, "value"}};
}

void AppSettingRulesModel::reset(QList<AppSettingRule> rules) {
    beginResetModel();
    m_rules = std::move(rules);
    endResetModel();
}

void AppSettingRulesModel::append(AppSettingRule rule) {
    const int row = int(m_rules.size());
    // Announced before the list grows: with 3 rules, the new row is 3, both first and last.
    beginInsertRows({}, row, row);
    m_rules.append(std::move(rule));
    endInsertRows();
}

bool AppSettingRulesModel::change(int row, bool value, RuleSource source) {
    // The caller must pass an existing row, from 0 to size - 1.
    AppSettingRule& rule = m_rules[row];
    if (rule.value == value && rule.source == source) return false;
    rule.value = value;
    rule.source = source;
    const QModelIndex at = index(row);
    // Only these two roles can have changed, so views need not read the others again.
    emit dataChanged(at, at, {SourceRole, ValueRole});
    return true;
}

} // namespace tw::app
