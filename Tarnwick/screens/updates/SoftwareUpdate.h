#pragma once

// The "Software Update" window's state: the updater's user driver. It shows what the updater reports (a check the
// user asked for under way, an update found, none found, the download's progress, the installation, an error, or
// that this build does not check for updates) and carries the user's Cancel, Install or Later back. Lives on the
// main thread, as the updater's calls do.

#include "platform/updater/UpdaterController.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace tw::app {

class SoftwareUpdate : public QObject, public platform::UpdaterUserDriver {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(Stage stage READ stage NOTIFY changed)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString version READ version NOTIFY changed)
    Q_PROPERTY(QString currentVersion READ currentVersion NOTIFY changed)
    Q_PROPERTY(QString releaseNotes READ releaseNotes NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool checkFailed READ checkFailed NOTIFY changed)

public:
    enum class Stage { Idle, Found, NotFound, Downloading, Installing, Failed, Checking, Unavailable };
    Q_ENUM(Stage)

    explicit SoftwareUpdate(QString currentVersion = {}, QObject* parent = nullptr);

    Stage stage() const { return m_stage; }
    /// Whether the window is to be on screen: while there is something to show, unless the user put away the
    /// window of a download or installation under way (it comes back with the outcome).
    bool shown() const { return m_stage != Stage::Idle && !m_putAway; }
    QString version() const { return m_version; }
    QString currentVersion() const { return m_currentVersion; }
    QString releaseNotes() const { return m_releaseNotes; }
    /// 0 to 1 while downloading.
    double progress() const;
    /// "1.2 MB of 3.0 MB".
    QString progressText() const;
    /// A plain sentence: what went wrong.
    QString errorText() const { return m_errorText; }
    /// Whether the failure ended a check (nothing was downloaded or changed), not an update under way.
    bool checkFailed() const { return m_checkFailed; }

    /// The window's buttons. Cancel ends a check under way; Install and Later answer an offer; close puts the
    /// window away (a check closed is cancelled, an offer closed is "Later"; a download or installation goes on).
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void install();
    Q_INVOKABLE void later();
    Q_INVOKABLE void close();

    // The updater's calls.
    void showCheckingForUpdates(std::function<void()> cancel) override;
    void showUpdatesUnavailable() override;
    void showUpdateFound(const platform::AppcastItem& item, std::function<void(platform::UpdateChoice)> reply) override;
    void showUpdateNotFound() override;
    void showDownloadProgress(std::uint64_t received, std::uint64_t expected) override;
    void showInstalling() override;
    void showUpdateError(const platform::UpdaterError& error) override;

signals:
    void changed();

private:
    void answer(platform::UpdateChoice choice);

    void setStage(Stage stage);

    Stage m_stage = Stage::Idle;
    bool m_putAway = false;
    QString m_version;
    QString m_currentVersion;
    QString m_releaseNotes;
    QString m_errorText;
    bool m_checkFailed = false;
    std::uint64_t m_received = 0;
    std::uint64_t m_expected = 0;
    std::function<void(platform::UpdateChoice)> m_reply;
    std::function<void()> m_cancel;
};

} // namespace tw::app
