/*
 * Serves the desktop notification interface on a connection of its own and keeps what it is sent
 * for a test to read. Notify runs on the connection's event loop thread and shown() on the test's,
 * so both go through the mutex in the shared state, and shown() hands out a copy.
 */
#include "tests/Tarnwick/control/NotificationServer.h"

#include <sdbus-c++/sdbus-c++.h>

namespace tw::test {

NotificationServer::NotificationServer(const std::string& sessionBus) {
    m_connection = sdbus::createSessionBusConnectionWithAddress(sessionBus);
    m_object = sdbus::createObject(*m_connection, "/org/freedesktop/Notifications");
    const char* interface = "org.freedesktop.Notifications";
    m_object->registerMethod("GetServerInformation").onInterface(interface).implementedAs([] {
        return std::make_tuple(std::string("stand-in"), std::string("tests"), std::string("1"), std::string("1.2"));
    });
    // The handler holds the state itself and not this object. The id it returns is the count after
    // the push, so the first notification gets 1; the protocol does not allow 0.
    m_object->registerMethod("Notify").onInterface(interface).implementedAs(
        [state = m_state](const std::string& application, const std::uint32_t&, const std::string&,
                          const std::string& title, const std::string& body, const std::vector<std::string>&,
                          const std::map<std::string, sdbus::Variant>&, const std::int32_t&) {
            std::lock_guard lock(state->mutex);
            state->shown.push_back({application, title, body, std::chrono::steady_clock::now()});
            return std::uint32_t(state->shown.size());
        });
    m_object->finishRegistration();
    m_connection->requestName(interface);
    m_connection->enterEventLoopAsync();
}

NotificationServer::~NotificationServer() {
    // Stopping the loop first means that no handler is running when the object is unregistered.
    m_connection->leaveEventLoop();
    m_object.reset();
}

std::vector<NotificationServer::Shown> NotificationServer::shown() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->shown;
}

} // namespace tw::test
