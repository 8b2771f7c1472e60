#pragma once

// The detail toolbar's model: the administrator's restrictions as the restrictions store publishes them, and
// from them and the filter control's protection state the status header (symbol, label, colour). The refresh
// button asks the extension to sync the management console's settings now.

#include "Tarnwick/control/Firewall.h"
#include "Tarnwick/stores/RestrictionSettings.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace tw::app {

class DetailToolbarVM : public QObject {
    Q_OBJECT
    QML_ELEMENT
    /// Whether restrictions are known, and whether they put the filter in training mode.
    Q_PROPERTY(bool hasRestrictions READ hasRestrictions NOTIFY restrictionsChanged)
    Q_PROPERTY(bool training READ training NOTIFY restrictionsChanged)
    Q_PROPERTY(QString headerSymbol READ headerSymbol NOTIFY headerChanged)
    Q_PROPERTY(QString headerLabel READ headerLabel NOTIFY headerChanged)
    /// A colour name of the asset catalogue.
    Q_PROPERTY(QString headerColorName READ headerColorName NOTIFY headerChanged)
    /// Why starting or stopping the filter failed, as a sentence for the window; empty when nothing failed.
    Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY failureMessageChanged)
public:
    /// Follows the app's restrictions store and filter control.
    explicit DetailToolbarVM(QObject* parent = nullptr);
    /// Follows the given ones; `reloadCloud` is what the refresh button sends (the XPC client's by default).
    DetailToolbarVM(RestrictionSettings& restrictions, Firewall& firewall, std::function<void()> reloadCloud,
                    QObject* parent = nullptr);

    const std::optional<Restrictions>& restrictions() const { return m_restrictions; }
    bool hasRestrictions() const { return m_restrictions.has_value(); }
    bool training() const { return m_restrictions && m_restrictions->training; }
    QString headerSymbol() const { return m_header.symbol; }
    QString headerLabel() const { return m_header.label; }
    QString headerColorName() const { return m_header.colorName; }
    QString failureMessage() const { return m_firewall ? m_firewall->failureMessage() : QString(); }

    /// The refresh button: logs "Refreshing Settings" and asks the extension for a cloud reload.
    Q_INVOKABLE void refresh();
    /// Closes the failure's sentence.
    Q_INVOKABLE void dismissFailure();

signals:
    void restrictionsChanged();
    void headerChanged();
    void failureMessageChanged();

private:
    void takeRestrictions();
    void updateHeader();

    QPointer<RestrictionSettings> m_store;
    QPointer<Firewall> m_firewall;
    std::function<void()> m_reloadCloud;
    std::optional<Restrictions> m_restrictions;
    struct {
        QString symbol, label, colorName;
    } m_header;
};

} // namespace tw::app
