#pragma once

// The extension's side of the filter manager (FilterManagerProtocol.h): serves a backend that keeps the
// configuration, on the extension's bus connection, and announces changes. The backend runs on a queue of the
// service's own, so the bus thread never waits on the disk.

#include "base/Expected.h"
#include "platform/filtermanager/FilterManagerProtocol.h"
#include "platform/xpc/WorkQueue.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sdbus {
class IConnection;
class IObject;
} // namespace sdbus

namespace tw::platform {

class FilterManagerBackend {
public:
    virtual ~FilterManagerBackend() = default;
    virtual Expected<FilterManagerState, std::string> load() = 0;
    /// Nothing when stored, else why not.
    virtual std::optional<std::string> save(const FilterManagerState& state) = 0;
    virtual std::optional<std::string> remove() = 0;
};

class FilterManagerService {
public:
    explicit FilterManagerService(std::shared_ptr<FilterManagerBackend> backend);
    ~FilterManagerService();

    /// Builds the bus object on a connection (an XPCListener object factory); it is served while the result lives.
    std::shared_ptr<void> exportOn(sdbus::IConnection& connection);

    /// Sends configurationDidChange from the object served now (nothing when none is). Any thread.
    void announceChange();

private:
    struct State {
        std::mutex mutex;
        sdbus::IObject* current = nullptr;
    };

    std::shared_ptr<FilterManagerBackend> m_backend;
    std::shared_ptr<State> m_state = std::make_shared<State>();
    std::shared_ptr<WorkQueue> m_queue = std::make_shared<WorkQueue>("com.tarnwick.agent.filtermanager");
};

} // namespace tw::platform
