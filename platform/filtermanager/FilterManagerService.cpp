#include "platform/filtermanager/FilterManagerService.h"

#include "platform/oslog/OSLog.h"

#include <sdbus-c++/sdbus-c++.h>

namespace tw::platform {

namespace {
constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";
} // namespace

FilterManagerService::FilterManagerService(std::shared_ptr<FilterManagerBackend> backend)
    : m_backend(std::move(backend)) {}

FilterManagerService::~FilterManagerService() {
    m_queue->shutdown();
}

std::shared_ptr<void> FilterManagerService::exportOn(sdbus::IConnection& connection) {
    /// The served object; while it lives, it is the one that announces changes.
    struct Served {
        std::shared_ptr<State> state;
        std::shared_ptr<WorkQueue> queue;
        std::unique_ptr<sdbus::IObject> object;
        ~Served() {
            // Goes once the connection's loop has stopped, before the connection does: the calls still queued hold
            // their messages on it, so they are answered (or fail to send) now, not after the connection is gone.
            queue->drain();
            std::lock_guard lock(state->mutex);
            if (state->current == object.get()) state->current = nullptr;
            object.reset();
        }
    };
    auto served = std::make_shared<Served>();
    served->state = m_state;
    served->queue = m_queue;
    served->object = sdbus::createObject(connection, kFilterManagerObjectPath);
    auto& object = *served->object;
    std::weak_ptr<FilterManagerBackend> backend = m_backend;
    std::weak_ptr<WorkQueue> queue = m_queue;

    // Each call is answered from the queue, in the order the calls arrived. The caller, or the whole bus, may
    // have gone while the call waited there: the answer then has nowhere to go, which is no fault of this side and
    // must not end the queue's thread.
    auto onQueue = [queue](std::function<void()> work) {
        if (auto q = queue.lock()) {
            q->async([work = std::move(work)] {
                try {
                    work();
                } catch (const sdbus::Error&) {
                }
            });
        }
    };
    object.registerMethod("load")
        .onInterface(kFilterManagerInterface)
        .withOutputParamNames("enabled", "hasProvider", "filterSockets", "filterPackets", "localizedDescription")
        .implementedAs([backend, onQueue](sdbus::Result<bool, bool, bool, bool, std::string>&& reply) {
            auto result = std::make_shared<sdbus::Result<bool, bool, bool, bool, std::string>>(std::move(reply));
            onQueue([backend, result] {
                auto b = backend.lock();
                if (!b) return result->returnError(sdbus::Error(kFailed, "The filter manager is gone"));
                auto state = b->load();
                if (!state) return result->returnError(sdbus::Error(kFailed, state.error()));
                result->returnResults(state->enabled, state->hasProvider, state->filterSockets, state->filterPackets,
                                      state->localizedDescription);
            });
        });
    object.registerMethod("save")
        .onInterface(kFilterManagerInterface)
        .withInputParamNames("enabled", "hasProvider", "filterSockets", "filterPackets", "localizedDescription")
        .implementedAs([backend, onQueue](sdbus::Result<>&& reply, bool enabled, bool hasProvider, bool sockets,
                                          bool packets, std::string description) {
            auto result = std::make_shared<sdbus::Result<>>(std::move(reply));
            FilterManagerState state{enabled, hasProvider, sockets, packets, std::move(description)};
            onQueue([backend, state, result] {
                auto b = backend.lock();
                if (!b) return result->returnError(sdbus::Error(kFailed, "The filter manager is gone"));
                if (auto why = b->save(state)) return result->returnError(sdbus::Error(kFailed, *why));
                result->returnResults();
            });
        });
    object.registerMethod("remove")
        .onInterface(kFilterManagerInterface)
        .implementedAs([backend, onQueue](sdbus::Result<>&& reply) {
            auto result = std::make_shared<sdbus::Result<>>(std::move(reply));
            onQueue([backend, result] {
                auto b = backend.lock();
                if (!b) return result->returnError(sdbus::Error(kFailed, "The filter manager is gone"));
                if (auto why = b->remove()) return result->returnError(sdbus::Error(kFailed, *why));
                result->returnResults();
            });
        });
    object.registerSignal("configurationDidChange").onInterface(kFilterManagerInterface);
    object.finishRegistration();
    {
        std::lock_guard lock(m_state->mutex);
        m_state->current = served->object.get();
    }
    return served;
}

void FilterManagerService::announceChange() {
    std::lock_guard lock(m_state->mutex);
    if (!m_state->current) return;
    try {
        m_state->current->emitSignal("configurationDidChange").onInterface(kFilterManagerInterface);
    } catch (const sdbus::Error& e) {
        oslog::defaultLog().error("Agent: The filter configuration change could not be announced: %{public}@",
                                  e.getMessage());
    }
}

} // namespace tw::platform
