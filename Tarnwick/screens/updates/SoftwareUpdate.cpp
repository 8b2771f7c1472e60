#include "Tarnwick/screens/updates/SoftwareUpdate.h"

#include <QLocale>

namespace tw::app {

SoftwareUpdate::SoftwareUpdate(QString currentVersion, QObject* parent)
    : QObject(parent), m_currentVersion(std::move(currentVersion)) {}

double SoftwareUpdate::progress() const {
    return m_expected == 0 ? 0.0 : double(m_received) / double(m_expected);
}

QString SoftwareUpdate::progressText() const {
    QLocale locale;
    return QStringLiteral("%1 of %2").arg(locale.formattedDataSize(qint64(m_received)),
                                          locale.formattedDataSize(qint64(m_expected)));
}

void SoftwareUpdate::install() {
    answer(platform::UpdateChoice::install);
}

void SoftwareUpdate::later() {
    answer(platform::UpdateChoice::later);
    m_stage = Stage::Idle;
    emit changed();
}

void SoftwareUpdate::close() {
    switch (m_stage) {
    case Stage::Found: // closing an offer is "Later"
        later();
        return;
    case Stage::NotFound:
    case Stage::Failed:
        m_stage = Stage::Idle;
        emit changed();
        return;
    default: // a download or installation under way goes on; the window stays
        return;
    }
}

void SoftwareUpdate::answer(platform::UpdateChoice choice) {
    if (!m_reply) return;
    auto reply = std::move(m_reply);
    m_reply = nullptr;
    reply(choice);
}

void SoftwareUpdate::showUpdateFound(const platform::AppcastItem& item,
                                     std::function<void(platform::UpdateChoice)> reply) {
    m_reply = std::move(reply);
    m_version = QString::fromStdString(item.displayVersion());
    m_releaseNotes = QString::fromStdString(item.releaseNotes).trimmed();
    m_errorText.clear();
    m_received = m_expected = 0;
    m_stage = Stage::Found;
    emit changed();
}

void SoftwareUpdate::showUpdateNotFound() {
    m_errorText.clear();
    m_stage = Stage::NotFound;
    emit changed();
}

void SoftwareUpdate::showDownloadProgress(std::uint64_t received, std::uint64_t expected) {
    m_received = received;
    m_expected = expected;
    m_stage = Stage::Downloading;
    emit changed();
}

void SoftwareUpdate::showInstalling() {
    m_stage = Stage::Installing;
    emit changed();
}

void SoftwareUpdate::showUpdateError(const platform::UpdaterError& error) {
    m_reply = nullptr;
    m_errorText = QString::fromStdString(error.description);
    m_stage = Stage::Failed;
    emit changed();
}

} // namespace tw::app
