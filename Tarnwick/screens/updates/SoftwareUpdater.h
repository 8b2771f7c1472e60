#pragma once

// The app's updater controller as the screens see it: started with the app (daily checks), shared with the
// "Check for Updates…" menu item, and showing the "Software Update" window when it has something to say. The
// window is built in the engine of the menu item that first appears.

#include "Tarnwick/screens/updates/SoftwareUpdate.h"
#include "platform/updater/UpdaterController.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

class QQmlEngine;

namespace tw::app {

class TarnwickApp;

class SoftwareUpdater : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app starts its updater")
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
    Q_PROPERTY(tw::app::SoftwareUpdate* window READ window CONSTANT)

public:
    /// A controller over `configuration` (its dispatch is set to the main queue), showing its offers in a window
    /// of its own; `start` starts the scheduled checks.
    SoftwareUpdater(platform::UpdaterConfiguration configuration, std::unique_ptr<platform::PackageInstaller> installer,
                    platform::UpdaterDelegate* delegate, bool start, QObject* parent = nullptr);
    ~SoftwareUpdater() override;

    /// The app's updater (nothing before the app started it).
    static SoftwareUpdater* shared();
    static void setShared(SoftwareUpdater* updater);
    /// The app's start-up step: the updater over the main bundle's feed and key, PackageKit on the system bus, the
    /// app's updater delegate, a check interval of a day; becomes shared().
    static SoftwareUpdater& startShared(TarnwickApp& app);
    /// Runs before the relaunch after an update: the app gives up its single-instance name, so the new program
    /// can take it.
    static void setReleaseSingleInstance(std::function<void()> release);

    SoftwareUpdate* window() { return m_window; }
    bool canCheckForUpdates() const { return m_controller->canCheckForUpdates(); }
    Q_INVOKABLE void checkForUpdates() { m_controller->checkForUpdates(); }

    /// Where the window is built, the first time it is needed (the first engine offered is kept).
    void adoptEngine(QQmlEngine* engine);

signals:
    void canCheckForUpdatesChanged();

private:
    void showWindowWhenNeeded();

    SoftwareUpdate* m_window;
    std::unique_ptr<platform::UpdaterDelegate> m_ownedDelegate;
    std::unique_ptr<platform::PackageInstaller> m_installer;
    std::unique_ptr<platform::UpdaterController> m_controller;
    QPointer<QQmlEngine> m_engine;
    QPointer<QObject> m_windowObject;
};

/// Starts the new program and ends this one: the relaunch after an installed update.
void relaunchApp();

} // namespace tw::app
