/*
 * Reads the configuration and then arms two triggers, the network path callback and a timer, which
 * both lead to makeHolder(). The first to arrive makes the holder and the other finds m_made set.
 * All of the object's state is used on the main thread, so plain members suffice. Without a
 * configuration neither trigger is armed.
 */
#include "Tarnwick/stores/CloudUpdateStart.h"

#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/common/MainQueue.h"
#include "shared/NetworkManager.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

namespace tw::app {

CloudUpdateStart::CloudUpdateStart(QObject* parent) : CloudUpdateStart(Parts{}, parent) {}

CloudUpdateStart::CloudUpdateStart(Parts parts, QObject* parent) : QObject(parent), m_parts(std::move(parts)) {
    if (!m_parts.loadConfig) m_parts.loadConfig = [] { return platform::InstallationConfig::loadDefault(); };
    if (!m_parts.whenPathKnown) {
        m_parts.whenPathKnown = [](std::function<void()> callback) {
            NetworkManager::shared().whenPathKnown(std::move(callback));
        };
    }
    if (!m_parts.isConnected) m_parts.isConnected = [] { return NetworkManager::shared().isConnected(); };
    if (!m_parts.makeHolder) {
        m_parts.makeHolder = [](const platform::InstallationConfig& config, std::function<bool()> isConnected) {
            auto session = std::make_shared<platform::URLSession>(platform::URLSessionConfiguration::forApp(config));
            auto parts = CloudUpdate::Parts::fromConfig(config, std::move(session));
            parts.isConnected = std::move(isConnected);
            return std::make_unique<CloudUpdate>(CloudUpdate::sharedStores(), std::move(parts));
        };
    }
}

CloudUpdateStart::~CloudUpdateStart() = default;

CloudUpdateStart& CloudUpdateStart::startShared() {
    // The initializer runs once, whatever start() returns: after an unreadable configuration the
    // idle object is kept and later calls do not read the file again. The application object must
    // already exist, since it becomes the parent.
    static CloudUpdateStart* instance = [] {
        auto* start = new CloudUpdateStart(QCoreApplication::instance());
        start->start();
        return start;
    }();
    return *instance;
}

bool CloudUpdateStart::start() {
    // A stored configuration means the triggers are armed, so a repeated call does not arm them
    // twice. After a failed read m_config is still empty, and calling again reads anew.
    if (m_config) return true;
    auto config = m_parts.loadConfig();
    if (!config) {
        // No file at all is a plain installation (the README's normal state); a file that is there but wrong is a
        // fault for an administrator.
        if (config.error().missing) {
            appLogger().notice("Cloud settings, rules download and device report are off: %s",
                               config.error().message());
        } else {
            appLogger().error("Cloud settings, rules download and device report are off: %s", config.error().message());
        }
        return false;
    }
    m_config = std::move(*config);

    // Whichever comes first: the monitor's first path, or the longest wait.
    QPointer<CloudUpdateStart> self(this);
    // The callback may come on another thread, so it just posts. The posting also means that a
    // path already known does not make the holder inside start(), and a caller can connect to
    // holderCreated afterwards.
    m_parts.whenPathKnown([self] {
        MainQueue::async([self] {
            if (self) self->makeHolder();
        });
    });
    QTimer::singleShot(m_parts.longestWait, this, &CloudUpdateStart::makeHolder);
    return true;
}

void CloudUpdateStart::makeHolder() {
    if (m_made || !m_config) return;
    // Set before the holder is made, so that a trigger handled during its construction returns at
    // once.
    m_made = true;
    m_holder = m_parts.makeHolder(*m_config, m_parts.isConnected);
    // Registered before the signal, so that slots of holderCreated can use CloudUpdate::shared().
    CloudUpdate::setShared(m_holder.get());
    emit holderCreated();
}

} // namespace tw::app
