#include "TarnwickHelper/core/StatusManager.h"

#include "TarnwickHelper/core/HelperLogger.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace tw::helper {

StatusManager::StatusManager(QObject* parent) : QObject(parent) {}

StatusManager& StatusManager::shared() {
    static StatusManager* manager = [] {
        auto* m = new StatusManager;
        if (auto* app = QCoreApplication::instance()) m->moveToThread(app->thread());
        return m;
    }();
    return *manager;
}

void StatusManager::setStatus(bool status) {
    // Queued even on the main thread: a write never lands in the middle of what the caller is doing.
    QMetaObject::invokeMethod(this, [this, status] { apply(status); }, Qt::QueuedConnection);
}

void StatusManager::apply(bool status) {
    if (m_status == status) return;
    m_status = status;
    // What the tray shows, for whoever follows the helper in the log.
    helperLogger().info("Helper: Showing %{public}s", status ? "Protected" : "Unprotected");
    emit statusChanged();
}

} // namespace tw::helper
