#include "Tarnwick/common/MainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

namespace tw::app {

void MainQueue::async(Block block) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || !block) {
        return;
    }
    QMetaObject::invokeMethod(app, std::move(block), Qt::QueuedConnection);
}

void MainQueue::asyncAfter(std::chrono::milliseconds delay, Block block) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || !block) {
        return;
    }
    // The timer must be started on the main thread; hop there first when called from elsewhere.
    async([delay, block = std::move(block)]() mutable {
        QTimer::singleShot(delay, QCoreApplication::instance(), std::move(block));
    });
}

bool MainQueue::isMainThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace tw::app
