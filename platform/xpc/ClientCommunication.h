#pragma once

// The protocol that each app serves on its own bus connection for the filter daemon to call (described for the
// bus in ClientCommunication.xml). An app implements it and exports it through XPCServiceConnection; the daemon
// calls it through XPCConnection::remoteObjectProxy. Replies are empty: the daemon only learns whether a call
// arrived, and a failure reaches the proxy's error handler.

#include "platform/defaults/PropertyValue.h"

#include <map>
#include <string>

namespace tw::platform {

/// Every app's object on its own connection.
inline constexpr const char* kClientObjectPath = "/com/tarnwick/macos/agent/client";
inline constexpr const char* kClientInterfaceName = "com.tarnwick.macos.agent.ClientCommunication";

class ClientCommunication {
public:
    virtual ~ClientCommunication() = default;

    /// A blocked flow: `flow` holds "remoteAddress" and "remotePort"; `type` is the threat's title.
    virtual void promptUserWithAboutFlow(const std::map<std::string, std::string>& flow, const std::string& domain,
                                         const std::string& processName, const std::string& type, const std::string& id,
                                         double epoch) = 0;
    virtual void updateProtectionStatus(bool active) = 0;
    virtual void updateRulesStatus(bool updated) = 0;
    /// The daemon's event log (the JSON text under "events_log").
    virtual void updateEventLogDefaults(const std::string& eventLog) = 0;
    /// The daemon's geo log (the JSON text under "geoData").
    virtual void updateGeoDataDefaults(const std::string& geoLog) = 0;
    /// The daemon's whole defaults suite.
    virtual void sendDefaultsToClientWith(const PropertyDictionary& defaults) = 0;
    virtual void updateSettingsInClientWith(const PropertyDictionary& settings) = 0;
};

} // namespace tw::platform
