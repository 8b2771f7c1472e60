#pragma once

// The feature switches as the screens show them, mirrored from the feature settings store one main-loop turn
// after each change there: the rules without the four features the screen hides (forensic, gateway, shell,
// execute), in the store's order; the app's version and notice line; and the date of the last rules update.
// The dashboard's information tile reads the version and the date.

#include "Tarnwick/stores/AppSettings.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace tw::app {

/// The shown switches, one row per feature.
class SettingRowsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        AppSettingRole,    ///< the feature's position in the feature table
        SourceRole,        ///< the RuleSource's position
        ValueRole,         ///< on: the category is filtered
        ImageRole,         ///< the feature's icon
        TitleRole,         ///< the feature's title, in the app's language
        DescriptionRole,   ///< the feature's info text, in the app's language
        SwitchDisabledRole ///< switched on by the management console: cannot be switched off here
    };
    Q_ENUM(Role)

    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<AppSettingRule>& rules() const { return m_rules; }
    /// Takes new rules: changed values in place when the same rules are listed, else a reset.
    void assign(QList<AppSettingRule> rules);

private:
    QList<AppSettingRule> m_rules;
};

class SettingsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QAbstractListModel* state READ state CONSTANT)
    Q_PROPERTY(QString appVersion READ appVersion NOTIFY appVersionChanged)
    Q_PROPERTY(QString appCopyright READ appCopyright NOTIFY appCopyrightChanged)
    Q_PROPERTY(QString rulesUpdateDate READ rulesUpdateDate NOTIFY rulesUpdateDateChanged)
public:
    /// Mirrors the app's feature settings store.
    explicit SettingsViewModel(QObject* parent = nullptr);
    /// Mirrors `store`; a switch change sends the suite with `sendSuite` (the XPC client's send by default).
    explicit SettingsViewModel(AppSettings& store, std::function<void()> sendSuite = {}, QObject* parent = nullptr);

    QAbstractListModel* state() { return &m_state; }
    const SettingRowsModel& stateModel() const { return m_state; }
    QString appVersion() const { return m_appVersion; }
    QString appCopyright() const { return m_appCopyright; }
    QString rulesUpdateDate() const { return m_rulesUpdateDate; }

    /// The screen's switch: stores the new value as the user's setting, then sends the suite to the extension
    /// once. The switch shows the new position when the store's change comes back through `state`.
    Q_INVOKABLE void setSwitch(int row, bool value);

    /// The features the screen hides.
    static bool isHidden(AppSetting setting);

signals:
    void appVersionChanged();
    void appCopyrightChanged();
    void rulesUpdateDateChanged();

private:
    void mirrorRules();
    void mirrorVersion();
    void mirrorCopyright();
    void mirrorRulesUpdate();

    QPointer<AppSettings> m_store;
    std::function<void()> m_sendSuite;
    SettingRowsModel m_state;
    QString m_appVersion;
    QString m_appCopyright;
    QString m_rulesUpdateDate = QStringLiteral("-");
};

} // namespace tw::app
