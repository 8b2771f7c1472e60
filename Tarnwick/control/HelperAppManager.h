#pragma once

// Starting the tray helper: registering it as a login item when the user asked for that ("LaunchLogin"), and
// opening it from the app's bundle when none runs in this login session. HelperCheck is what the app holds of the
// helper's state.

#include "Tarnwick/control/AppPlatform.h"

#include <QObject>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace tw::app {

inline constexpr const char* kHelperBundleIdentifier = "com.tarnwick.macos.agent.helper";
inline constexpr const char* kHelperBundleName = "TarnwickHelper.app";

class HelperAppManager {
public:
    explicit HelperAppManager(AppPlatform& platform) : m_platform(platform) {}

    /// With "LaunchLogin" on (standard defaults), registers the helper as a login item; a failure is not reported.
    /// With it off, nothing (an existing registration stays).
    void registerLoginItem();
    /// Opens Contents/Library/LoginItems/TarnwickHelper.app of the app's bundle unless a helper runs in this login
    /// session already (see Workspace::runningApplications); logs once it started, or why it did not. Returns at
    /// once: the look-up and the start happen on the workspace's thread.
    void launchHelper();

private:
    AppPlatform& m_platform;
};

class HelperCheck : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app has one helper check")
    /// Absent (undefined) until known.
    Q_PROPERTY(QVariant isHelperOpen READ isHelperOpen NOTIFY isHelperOpenChanged)

public:
    using QObject::QObject;
    static HelperCheck& shared();

    const char* helperBundleID() const { return kHelperBundleIdentifier; }
    QVariant isHelperOpen() const { return m_isHelperOpen ? QVariant(*m_isHelperOpen) : QVariant(); }
    void setHelperOpen(std::optional<bool> open);

signals:
    void isHelperOpenChanged();

private:
    std::optional<bool> m_isHelperOpen;
};

} // namespace tw::app
