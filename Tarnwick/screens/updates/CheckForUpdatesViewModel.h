#pragma once

// The "Check for Updates…" menu item's model: follows the updater's canCheckForUpdates (its value at once, then
// every change) and asks it to check.

#include "Tarnwick/screens/updates/SoftwareUpdater.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

namespace tw::app {

class CheckForUpdatesViewModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
    Q_PROPERTY(tw::app::SoftwareUpdater* updater READ updater WRITE setUpdater NOTIFY updaterChanged)

public:
    /// Over the app's updater (SoftwareUpdater::shared()), when there is one.
    explicit CheckForUpdatesViewModel(QObject* parent = nullptr);

    bool canCheckForUpdates() const { return m_canCheckForUpdates; }
    SoftwareUpdater* updater() const { return m_updater; }
    void setUpdater(SoftwareUpdater* updater);

    Q_INVOKABLE void checkForUpdates();

    void classBegin() override {}
    /// Offers the item's engine to the updater, for its window.
    void componentComplete() override;

signals:
    void canCheckForUpdatesChanged();
    void updaterChanged();

private:
    void setCanCheckForUpdates(bool value);

    QPointer<SoftwareUpdater> m_updater;
    QMetaObject::Connection m_subscription;
    bool m_canCheckForUpdates = true;
};

} // namespace tw::app
