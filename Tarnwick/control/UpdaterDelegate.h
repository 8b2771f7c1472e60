#pragma once

// What the app does around an update, as the updater calls it: before the download the filter is stopped (and the
// helper told to quit, the IPC client closed); before the installation the next launch is told it follows an
// update; when the update fails after the filter was stopped, the filter comes back.

#include "platform/updater/UpdaterController.h"

namespace tw::app {

class TarnwickApp;

class UpdaterDelegate final : public platform::UpdaterDelegate {
public:
    explicit UpdaterDelegate(TarnwickApp& app) : m_app(app) {}

    /// The package is installed only once the filter is stopped (`done`).
    void willDownloadUpdate(const platform::AppcastItem& item, std::function<void()> done) override;
    void willInstallUpdate(const platform::AppcastItem& item) override;
    void didAbortUpdate(const platform::UpdaterError& error) override;

private:
    TarnwickApp& m_app;
};

} // namespace tw::app
