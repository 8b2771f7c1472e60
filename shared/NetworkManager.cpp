#include "shared/NetworkManager.h"

#include "platform/oslog/OSLog.h"

namespace tw {

NetworkManager::NetworkManager() : NetworkManager(platform::PathMonitor::Options{}) {}

NetworkManager::NetworkManager(platform::PathMonitor::Options options)
    : m_monitor(std::make_unique<platform::PathMonitor>(std::move(options))) {
    m_monitor->setUpdateHandler([this](const platform::NetworkPath& path) { pathUpdated(path); });
    // Without a monitor the network stays "disconnected": requests wait rather than fail at random.
    m_monitor->start();
}

NetworkManager::~NetworkManager() {
    // The handler uses this object: stop the monitor's thread before the fields go.
    m_monitor->cancel();
}

NetworkManager& NetworkManager::shared() {
    static NetworkManager* instance = new NetworkManager(); // lives as long as the process
    return *instance;
}

std::optional<NetworkManager::InterfaceType> NetworkManager::connectionType() const {
    int type = m_connectionType.load();
    if (type < 0) return std::nullopt;
    return static_cast<InterfaceType>(type);
}

void NetworkManager::pathUpdated(const platform::NetworkPath& path) {
    int type = -1;
    for (InterfaceType candidate : {InterfaceType::wifi, InterfaceType::wiredEthernet, InterfaceType::cellular}) {
        if (path.usesInterfaceType(candidate)) {
            type = static_cast<int>(candidate);
            break;
        }
    }
    // The kind first: whoever sees the new connected state then reads the kind that goes with it.
    m_connectionType = type;
    m_isConnected = path.satisfied;
    oslog::defaultLog().notice("Agent: Network %{public}@", m_isConnected.load() ? "Connected" : "Disconnected");

    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard lock(m_firstPathMutex);
        if (m_hasPath) return;
        m_hasPath = true;
        waiting.swap(m_firstPathCallbacks);
    }
    for (auto& callback : waiting)
        callback();
}

bool NetworkManager::hasPath() const {
    std::lock_guard lock(m_firstPathMutex);
    return m_hasPath;
}

void NetworkManager::whenPathKnown(std::function<void()> callback) {
    if (!callback) return;
    {
        std::lock_guard lock(m_firstPathMutex);
        if (!m_hasPath) {
            m_firstPathCallbacks.push_back(std::move(callback));
            return;
        }
    }
    callback();
}

} // namespace tw
