#pragma once

// What the about window shows, read from a bundle's information dictionary: name, version, build and the
// copyright text. A missing key (or one that is not a string) reads as the warning sign.

#include "platform/bundle/Bundle.h"

#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace tw::app {

/// The bundle readers of the about window.
QString bundleAppName(const platform::Bundle& bundle);
QString bundleAppVersion(const platform::Bundle& bundle);
QString bundleAppBuild(const platform::Bundle& bundle);
/// NSHumanReadableCopyright with every backslash, backslash, "n" turned into a line feed (the information file
/// keeps the copyright's line breaks in that escaped form); a single backslash before "n" stays as it is.
QString bundleCopyright(const platform::Bundle& bundle);

class AboutInfo : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString appName READ appName CONSTANT)
    Q_PROPERTY(QString appVersion READ appVersion CONSTANT)
    Q_PROPERTY(QString appBuild READ appBuild CONSTANT)
    Q_PROPERTY(QString copyright READ copyright CONSTANT)
    Q_PROPERTY(QUrl webSite READ webSite CONSTANT)
    /// The web site's address without "https://".
    Q_PROPERTY(QString webSiteLabel READ webSiteLabel CONSTANT)
public:
    /// The maker's web site.
    static constexpr const char* kWebSite = "https://tarnwick.example";

    /// Reads the running program's bundle.
    explicit AboutInfo(QObject* parent = nullptr);
    /// Reads another bundle (tests, screenshots).
    static void setBundleForTesting(std::optional<platform::Bundle> bundle);

    QString appName() const { return m_name; }
    QString appVersion() const { return m_version; }
    QString appBuild() const { return m_build; }
    QString copyright() const { return m_copyright; }
    QUrl webSite() const { return QUrl(QString::fromLatin1(kWebSite)); }
    QString webSiteLabel() const;

private:
    QString m_name, m_version, m_build, m_copyright;
};

} // namespace tw::app
