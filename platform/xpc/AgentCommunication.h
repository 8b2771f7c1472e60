#pragma once

// The protocol that the filter daemon serves to the desktop app and the tray helper (described for the bus in
// AgentCommunication.xml). The daemon implements it and exports it through XPCListener; an app calls it through
// XPCServiceConnection::remoteObjectProxy.
//
// Every call has a reply. On the daemon's side the reply functions may be called from any thread, exactly once;
// one that is dropped unanswered answers the caller with a no-reply error. On an app's side the proxy calls the
// reply on the calling thread before it returns, or the proxy's error handler when the call failed.

#include "platform/defaults/PropertyValue.h"

#include <functional>
#include <optional>
#include <string>

namespace tw::platform {

/// The answer to a pushed suite: whether it was applied and, when it was not, why (for the caller's log).
/// On the bus a refusal travels as the error xpc_errors::defaultsNotApplied whose message is the reason.
using DefaultsUpdateReply = std::function<void(bool updated, std::string reason)>;

/// The daemon's object on its well-known name.
inline constexpr const char* kAgentObjectPath = "/com/tarnwick/macos/agent/filter";
inline constexpr const char* kAgentInterfaceName = "com.tarnwick.macos.agent.AgentCommunication";

class AgentCommunication {
public:
    virtual ~AgentCommunication() = default;

    /// The caller's client identifier ("com.tarnwick.macos.agent.client" or "...helper").
    virtual void registerClientWith(const std::string& clientIdentifier, std::function<void()> reply) = 0;
    /// The caller's whole defaults suite; the reply tells whether it was applied, and if not, why.
    virtual void updateSharedDefaultsWith(PropertyDictionary defaults, DefaultsUpdateReply reply) = 0;
    /// The stored geo log as JSON text, none when nothing is stored.
    virtual void updateGeoDefaults(std::function<void(std::optional<std::string>)> reply) = 0;
    /// The daemon's state as JSON text.
    virtual void agentState(std::function<void(std::string)> reply) = 0;
    /// Starts a rules and settings refresh; the reply does not wait for it.
    virtual void reloadCloud(std::function<void()> reply) = 0;
    /// The daemon's defaults suite as it stands, for an app that holds no lists of its own yet; none when the
    /// daemon has no suite (answered to the caller as an error). An object that keeps no suite answers none.
    virtual void sharedDefaults(std::function<void(std::optional<PropertyDictionary>)> reply) { reply(std::nullopt); }
};

} // namespace tw::platform
