/*
 * Turns the updater's calls into one stage with its texts and byte counts, and the user's answers
 * back into the callbacks the updater handed over. The show methods store their data first and
 * then go through setStage(), whose changed() signal makes the properties be read anew. The cancel
 * and reply callbacks are moved out of their members before they run, so each is called at most
 * once.
 */
#include "Tarnwick/screens/updates/SoftwareUpdate.h"

#include <QLocale>

namespace tw::app {

SoftwareUpdate::SoftwareUpdate(QString currentVersion, QObject* parent)
    : QObject(parent), m_currentVersion(std::move(currentVersion)) {}

double SoftwareUpdate::progress() const {
    // An expected size of 0 gives 0 instead of a division by zero; 512 of 2048 bytes gives 0.25.
    return m_expected == 0 ? 0.0 : double(m_received) / double(m_expected);
}

QString SoftwareUpdate::progressText() const {
    QLocale locale;
    return QStringLiteral("%1 of %2")
        .arg(locale.formattedDataSize(qint64(m_received)), locale.formattedDataSize(qint64(m_expected)));
}

void SoftwareUpdate::cancel() {
    if (m_stage != Stage::Checking) return;
    auto cancel = std::move(m_cancel);
    m_cancel = nullptr;
    // Idle is set before the callback runs, so a stage that the callback reports at once is not
    // overwritten.
    setStage(Stage::Idle);
    if (cancel) cancel();
}

void SoftwareUpdate::install() {
    // The stage stays as it is until the updater's next call changes it.
    answer(platform::UpdateChoice::install);
}

void SoftwareUpdate::later() {
    answer(platform::UpdateChoice::later);
    setStage(Stage::Idle);
}

void SoftwareUpdate::close() {
    switch (m_stage) {
    case Stage::Checking: // closing a check cancels it
        cancel();
        return;
    case Stage::Found: // closing an offer is "Later"
        later();
        return;
    case Stage::Downloading:
    case Stage::Installing: // the update goes on; its outcome brings the window back
        if (m_putAway) return;
        m_putAway = true;
        emit changed();
        return;
    default:
        setStage(Stage::Idle);
        return;
    }
}

void SoftwareUpdate::setStage(Stage stage) {
    // A new stage shows the window again, except more of the same work that the user put away.
    const bool sameWork = stage == m_stage || (m_stage == Stage::Downloading && stage == Stage::Installing);
    // A download put away stays hidden through further progress and the move to Installing; Failed
    // then clears the flag and shows the window.
    if (!sameWork) m_putAway = false;
    m_stage = stage;
    // Sent even when the stage is the same, because each progress report changes only the byte
    // counts.
    emit changed();
}

void SoftwareUpdate::answer(platform::UpdateChoice choice) {
    if (!m_reply) return;
    auto reply = std::move(m_reply);
    // Cleared before the call, so a new offer made from within the reply can store its own
    // callback here.
    m_reply = nullptr;
    reply(choice);
}

void SoftwareUpdate::showCheckingForUpdates(std::function<void()> cancel) {
    m_cancel = std::move(cancel);
    // A reply left from an earlier offer is dropped uncalled.
    m_reply = nullptr;
    m_errorText.clear();
    setStage(Stage::Checking);
}

void SoftwareUpdate::showUpdatesUnavailable() {
    m_cancel = nullptr;
    m_errorText.clear();
    setStage(Stage::Unavailable);
}

void SoftwareUpdate::showUpdateFound(const platform::AppcastItem& item,
                                     std::function<void(platform::UpdateChoice)> reply) {
    m_cancel = nullptr;
    m_reply = std::move(reply);
    m_version = QString::fromStdString(item.displayVersion());
    m_releaseNotes = QString::fromStdString(item.releaseNotes).trimmed();
    m_errorText.clear();
    // Forgets an earlier download's counts, so progress() starts at 0 again.
    m_received = m_expected = 0;
    setStage(Stage::Found);
}

void SoftwareUpdate::showUpdateNotFound() {
    m_cancel = nullptr;
    m_errorText.clear();
    setStage(Stage::NotFound);
}

void SoftwareUpdate::showDownloadProgress(std::uint64_t received, std::uint64_t expected) {
    m_received = received;
    m_expected = expected;
    setStage(Stage::Downloading);
}

void SoftwareUpdate::showInstalling() {
    setStage(Stage::Installing);
}

void SoftwareUpdate::showUpdateError(const platform::UpdaterError& error) {
    m_reply = nullptr;
    m_cancel = nullptr;
    m_errorText = QString::fromStdString(error.description);
    m_checkFailed = error.duringCheck();
    setStage(Stage::Failed);
}

} // namespace tw::app
