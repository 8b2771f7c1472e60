/*
 * Passes the updater's callbacks on to TarnwickApp; `done` travels along and runs once the attempt
 * to stop the filter has finished, successful or not.
 */
#include "Tarnwick/control/UpdaterDelegate.h"

#include "Tarnwick/control/TarnwickApp.h"

namespace tw::app {

void UpdaterDelegate::willDownloadUpdate(const platform::AppcastItem&, std::function<void()> done) {
    m_app.stopFilterForUpdate(std::move(done));
}

void UpdaterDelegate::willInstallUpdate(const platform::AppcastItem&) {
    m_app.updateWillInstall();
}

void UpdaterDelegate::didAbortUpdate(const platform::UpdaterError& error) {
    m_app.updateDidAbort(error.description);
}

} // namespace tw::app
