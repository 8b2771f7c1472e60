#pragma once

// The model behind the allow-list and deny-list screens and their entry dialog: the two lists as sorted rows
// (domains and processes of each), the administrator's restrictions, which add dialog is open, the checks of
// what is typed there, and the adding itself, after which the whole suite is pushed to the daemon.
//
// Lives on the main thread and is called only there.

#include "Tarnwick/stores/AllowRules.h"
#include "Tarnwick/stores/DenyRules.h"
#include "Tarnwick/stores/RestrictionSettings.h"
#include "Tarnwick/stores/WebData.h"

#include <QObject>

#include <functional>

namespace tw::app {

class WebViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(WebDialogVisible dialogVisibleType READ dialogVisibleType NOTIFY dialogVisibleTypeChanged)
    Q_PROPERTY(WebDialogTarget dialogVisibleTarget READ dialogVisibleTarget NOTIFY dialogVisibleTargetChanged)
    Q_PROPERTY(tw::app::WebDataModel* allowedDomainRows READ allowedDomainRows CONSTANT)
    Q_PROPERTY(tw::app::WebDataModel* allowedProcessRows READ allowedProcessRows CONSTANT)
    Q_PROPERTY(tw::app::WebDataModel* blockedDomainRows READ blockedDomainRows CONSTANT)
    Q_PROPERTY(tw::app::WebDataModel* blockedProcessRows READ blockedProcessRows CONSTANT)
    Q_PROPERTY(bool showingDomainDialog READ showingDomainDialog NOTIFY showingDomainDialogChanged)
    Q_PROPERTY(bool showingProcessDialog READ showingProcessDialog NOTIFY showingProcessDialogChanged)
    /// A RestrictionFlags, or nothing while no restrictions are known.
    Q_PROPERTY(QVariant restrictions READ restrictionsValue NOTIFY restrictionsChanged)

public:
    /// Which list the open add dialog edits.
    enum class WebDialogVisible { None, Allow, Deny };
    Q_ENUM(WebDialogVisible)
    /// What the add dialog edits: a domain entry (type domain) or a process entry (type macos).
    enum class WebDialogTarget { Domain, Process };
    Q_ENUM(WebDialogTarget)

    /// Sends the whole app-group suite to the daemon (the XPC client's updateSharedDefaults).
    using UpdateSharedDefaults = std::function<void()>;

    /// Over the given stores; `updateSharedDefaults` empty: the app's client (tw::app::updateSharedDefaults).
    WebViewModel(AllowRules& allowRules, DenyRules& denyRules, RestrictionSettings& restrictionSettings,
                 UpdateSharedDefaults updateSharedDefaults = {}, QObject* parent = nullptr);
    /// Over the app's shared stores and client.
    explicit WebViewModel(QObject* parent = nullptr);

    /// Sends the suite to the extension, through the sender given at construction (the app's client by default).
    void sendSuite();

    WebDialogVisible dialogVisibleType() const { return m_dialogVisibleType; }
    WebDialogTarget dialogVisibleTarget() const { return m_dialogVisibleTarget; }
    WebDataModel* allowedDomainRows() { return &m_allowedDomainRows; }
    WebDataModel* allowedProcessRows() { return &m_allowedProcessRows; }
    WebDataModel* blockedDomainRows() { return &m_blockedDomainRows; }
    WebDataModel* blockedProcessRows() { return &m_blockedProcessRows; }
    bool showingDomainDialog() const { return m_showingDomainDialog; }
    bool showingProcessDialog() const { return m_showingProcessDialog; }
    const std::optional<Restrictions>& restrictions() const { return m_restrictions; }
    QVariant restrictionsValue() const { return RestrictionFlags::toVariant(m_restrictions); }

    AllowRules& allowRules() const { return m_allowRules; }
    DenyRules& denyRules() const { return m_denyRules; }

    /// Opens the add dialog for a list.
    Q_INVOKABLE void openDialog(tw::app::WebViewModel::WebDialogVisible type,
                                tw::app::WebViewModel::WebDialogTarget target);
    Q_INVOKABLE void closeDialog();
    /// Adds what the open dialog describes (checked by the dialog before; a domain entry in the form the lists
    /// keep, see DomainEntry), pushes the suite to the daemon and closes the dialog. Nothing without an open
    /// dialog, nor for a domain entry that has no such form.
    Q_INVOKABLE void addRule(const QString& expression);
    /// Why the typed domain or address is refused, "" when it is acceptable.
    Q_INVOKABLE QString validateDomain(const QString& expression) const;
    /// Why the typed process name is refused, "" when it is acceptable.
    Q_INVOKABLE QString validateProcess(const QString& expression) const;

signals:
    void dialogVisibleTypeChanged();
    void dialogVisibleTargetChanged();
    void showingDomainDialogChanged();
    void showingProcessDialogChanged();
    void restrictionsChanged();

private:
    void setDialogVisibleType(WebDialogVisible type);
    void setDialogVisibleTarget(WebDialogTarget target);
    void setShowingDomainDialog(bool showing);
    void setShowingProcessDialog(bool showing);
    void copyRestrictions();
    static void rebuild(const RulesBase& rules, RuleType type, WebDataModel& rows);

    AllowRules& m_allowRules;
    DenyRules& m_denyRules;
    RestrictionSettings& m_restrictionSettings;
    UpdateSharedDefaults m_updateSharedDefaults;

    WebDialogVisible m_dialogVisibleType = WebDialogVisible::None;
    WebDialogTarget m_dialogVisibleTarget = WebDialogTarget::Process;
    WebDataModel m_allowedDomainRows;
    WebDataModel m_allowedProcessRows;
    WebDataModel m_blockedDomainRows;
    WebDataModel m_blockedProcessRows;
    bool m_showingDomainDialog = false;
    bool m_showingProcessDialog = false;
    std::optional<Restrictions> m_restrictions;
};

} // namespace tw::app
