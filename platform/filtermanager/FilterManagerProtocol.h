#pragma once

// The filter manager on the bus: the filter extension serves it on its own well-known name (the Mach service
// name of its information dictionary), beside AgentCommunication.
//
//   object    /com/tarnwick/macos/agent/filter/FilterManager
//   interface com.tarnwick.macos.agent.FilterManager
//   load()   -> (b enabled, b hasProvider, b filterSockets, b filterPackets, s localizedDescription)
//   save(b enabled, b hasProvider, b filterSockets, b filterPackets, s localizedDescription)
//   remove()
//   signal configurationDidChange()   once per change of the configuration, after it was applied
//
// Errors are bus errors (org.freedesktop.DBus.Error.Failed with the reason as message).

#include <string>

namespace tw::platform {

inline constexpr const char* kFilterManagerObjectPath = "/com/tarnwick/macos/agent/filter/FilterManager";
inline constexpr const char* kFilterManagerInterface = "com.tarnwick.macos.agent.FilterManager";

/// The configuration as it travels: the flags of the stored configuration and its description ("" for none).
struct FilterManagerState {
    bool enabled = false;
    bool hasProvider = false;
    bool filterSockets = false;
    bool filterPackets = false;
    std::string localizedDescription;

    bool operator==(const FilterManagerState&) const = default;
};

} // namespace tw::platform
