#include "platform/instance/SessionInstance.h"

#include "platform/oslog/OSLog.h"
#include "platform/xpc/BusConnection.h"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <map>

namespace tw::platform {

namespace {
constexpr const char* kInterface = "org.freedesktop.Application";
// The owner answers from its bus thread at once; the bound only matters when it hangs.
constexpr std::chrono::seconds kActivateTimeout{10};
} // namespace

std::string SessionInstance::objectPath(const std::string& identifier) {
    std::string path = "/" + identifier;
    for (char& c : path) {
        if (c == '.')
            c = '/';
        else if (c == '-')
            c = '_';
    }
    return path;
}

SessionInstance::Claim SessionInstance::claim(const std::string& identifier, std::function<void()> activated,
                                              const std::optional<std::string>& address) {
    Claim claim;
    std::unique_ptr<sdbus::IConnection> connection;
    try {
        connection = address ? connectToBusAt(*address) : sdbus::createSessionBusConnection();
    } catch (const sdbus::Error& e) {
        claim.error = "no session bus: " + e.getMessage();
        return claim;
    }

    auto instance = std::unique_ptr<SessionInstance>(new SessionInstance());
    instance->m_identifier = identifier;
    instance->m_activated = std::move(activated);
    try {
        // Served before the name is taken, so a copy started a moment later finds the method there.
        auto object = sdbus::createObject(*connection, objectPath(identifier));
        SessionInstance* self = instance.get();
        object->registerMethod("Activate")
            .onInterface(kInterface)
            .withInputParamNames("platform_data")
            .implementedAs([self](const std::map<std::string, sdbus::Variant>&) {
                if (self->m_activated) self->m_activated();
            });
        object->finishRegistration();
        instance->m_object = std::move(object);
    } catch (const sdbus::Error& e) {
        claim.error = "cannot serve " + identifier + " on the session bus: " + e.getMessage();
        return claim;
    }

    try {
        connection->requestName(identifier);
    } catch (const sdbus::Error& nameTaken) {
        // Taken (or refused): the owner, if there is one, is asked to come forward.
        instance.reset();
        try {
            auto owner = sdbus::createProxy(*connection, identifier, objectPath(identifier));
            owner->callMethod("Activate")
                .onInterface(kInterface)
                .withTimeout(kActivateTimeout)
                .withArguments(std::map<std::string, sdbus::Variant>{});
            claim.outcome = Outcome::otherRaised;
        } catch (const sdbus::Error& e) {
            claim.outcome = Outcome::otherSilent;
            claim.error = identifier + " is taken (" + nameTaken.getMessage() +
                          ") and its owner did not answer: " + e.getMessage();
        }
        return claim;
    }

    // The loop runs on a thread of ours: when the session bus goes, the loop ends with an error, which is logged
    // here instead of ending the program (the name went with that bus; a copy started later owns it).
    instance->m_loop = std::thread([bus = connection.get(), identifier] {
        try {
            bus->enterEventLoop();
        } catch (const sdbus::Error& e) {
            oslog::defaultLog().error("Session: lost the session bus, %{public}@ is no longer held: %{public}@",
                                      identifier, e.getMessage());
        }
    });
    instance->m_connection = std::move(connection);
    claim.outcome = Outcome::owner;
    claim.instance = std::move(instance);
    return claim;
}

void SessionInstance::release() {
    if (!m_connection) return;
    try {
        m_connection->releaseName(m_identifier);
    } catch (const sdbus::Error&) {
        // The bus is gone: so is the name.
    }
    try {
        m_connection->leaveEventLoop();
    } catch (const sdbus::Error&) {
    }
    if (m_loop.joinable()) m_loop.join();
    m_object.reset();
    m_connection.reset();
}

SessionInstance::~SessionInstance() {
    release();
}

} // namespace tw::platform
