// The daemon's long-lived service objects. The daemon's start installs each (built over its suites and bus);
// a service asked for before that is made over the shared settings' suite.

#include "com_tarnwick_macos_agent_filter/services/AgentAllowDenyBase.h"
#include "com_tarnwick_macos_agent_filter/services/AgentXPC.h"
#include "com_tarnwick_macos_agent_filter/services/EventService.h"
#include "platform/oslog/OSLog.h"
#include "shared/AgentDefaults.h"

#include <cstdlib>
#include <mutex>

namespace tw {

namespace {

// Guards the four pointers below. It is not recursive, so code that holds it must not call another
// accessor of this file, directly or through a constructor it runs.
std::mutex instancesMutex;
std::shared_ptr<EventService> eventService;
std::shared_ptr<AgentAllowRules> allowRules;
std::shared_ptr<AgentDenyRules> denyRules;
std::shared_ptr<AgentXPC> agentXPC;

// Runs while instancesMutex is held, so reaching the shared settings must not lead back into these
// accessors.
std::shared_ptr<platform::DefaultsSuite> groupDefaults() {
    return AgentDefaults::shared().groupDefaults();
}

} // namespace

EventService& EventService::shared() {
    std::lock_guard lock(instancesMutex);
    if (!eventService) eventService = std::make_shared<EventService>(groupDefaults());
    // The reference carries no ownership: it stays valid only while this pointer, or another
    // owner, keeps the instance.
    return *eventService;
}

void EventService::installShared(std::shared_ptr<EventService> instance) {
    std::lock_guard lock(instancesMutex);
    // The replaced instance may be destroyed here, under the lock, if this was its last owner; its
    // destructor must not ask for a shared instance.
    eventService = std::move(instance);
}

AgentDenyRules& AgentDenyRules::shared() {
    return *sharedPointer();
}

std::shared_ptr<AgentDenyRules> AgentDenyRules::sharedPointer() {
    std::lock_guard lock(instancesMutex);
    if (!denyRules) denyRules = std::make_shared<AgentDenyRules>(groupDefaults());
    return denyRules;
}

void AgentDenyRules::installShared(std::shared_ptr<AgentDenyRules> instance) {
    std::lock_guard lock(instancesMutex);
    denyRules = std::move(instance);
}

AgentAllowRules& AgentAllowRules::shared() {
    // Fetched before the lock is taken, because sharedPointer() locks the same mutex and would
    // deadlock inside it. Deny rules installed after the allow rules exist are not handed to them
    // here.
    auto deny = AgentDenyRules::sharedPointer();
    std::lock_guard lock(instancesMutex);
    if (!allowRules) allowRules = std::make_shared<AgentAllowRules>(groupDefaults(), std::move(deny));
    return *allowRules;
}

void AgentAllowRules::installShared(std::shared_ptr<AgentAllowRules> instance) {
    std::lock_guard lock(instancesMutex);
    allowRules = std::move(instance);
}

std::shared_ptr<AgentXPC> AgentXPC::sharedPointer() {
    std::lock_guard lock(instancesMutex);
    // Null until an instance is installed; unlike the other services, this one is not made on
    // demand.
    return agentXPC;
}

AgentXPC& AgentXPC::shared() {
    auto instance = sharedPointer();
    if (!instance) {
        // Nothing can be served without the daemon's wiring; this is a programming error at start.
        oslog::defaultLog().fault("Agent: AgentXPC used before the daemon installed it (SharedInstances.cpp)");
        std::abort();
    }
    return *instance;
}

void AgentXPC::installShared(std::shared_ptr<AgentXPC> instance) {
    std::lock_guard lock(instancesMutex);
    agentXPC = std::move(instance);
}

} // namespace tw
