#pragma once

// One feature switch as the screens see it, the list of them, and a feature's description with its texts.

#include "shared/AppSetting.h"
#include "shared/RuleSource.h"

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QUuid>

namespace tw::app {

struct AppSettingRule {
    QUuid id = QUuid::createUuid(); // new for every rule made
    AppSetting appSetting = AppSetting::advertising;
    RuleSource source = RuleSource::localSetting; // localSetting or managedSetting
    bool value = false;                           // on: the category is filtered
};

/// A feature's fixed description, with its title and summary in the app's language (the text keys
/// themselves where the app has no text for them).
struct AppSettingDescriptor {
    QString key; // the feature's key in the stored settings
    QString title;
    QString summary;
    QString cloudKey; // the feature's name in the console's "network" map
    bool defaultValue = true;
};

/// The description of a feature, its texts looked up now.
AppSettingDescriptor settingDescriptor(AppSetting setting);

/// The feature switches, in the order in which they were added.
class AppSettingRulesModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        AppSettingRole, // the feature, as its position in the feature table
        KeyRole,        // the feature's stored key
        SourceRole,     // the RuleSource, as its position
        ValueRole,
    };
    Q_ENUM(Role)

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<AppSettingRule>& rules() const { return m_rules; }

    /// Replaces every rule.
    void reset(QList<AppSettingRule> rules);
    void append(AppSettingRule rule);
    /// Changes the value and the source of the rule at `row`; false when both were so already.
    bool change(int row, bool value, RuleSource source);

private:
    QList<AppSettingRule> m_rules;
};

} // namespace tw::app
