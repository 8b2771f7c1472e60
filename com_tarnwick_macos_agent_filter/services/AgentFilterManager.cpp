/*
 * Carries out load, save and remove requests on a single filter configuration file, translating
 * between the file's FilterConfiguration and the FilterManagerState that callers exchange. The
 * object holds nothing but the path, so each call works on the file as it is at that moment.
 * Failures are written to the log and handed back as text.
 */
#include "com_tarnwick_macos_agent_filter/services/AgentFilterManager.h"

#include "platform/netext/FilterConfiguration.h"
#include "platform/oslog/OSLog.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tw {

using platform::FilterConfiguration;
using platform::FilterManagerState;

Expected<FilterManagerState, std::string> AgentFilterManager::load() {
    auto config = FilterConfiguration::load(m_file);
    if (!config) {
        oslog::defaultLog().error("Agent: Filter configuration unreadable: %{public}@", config.error());
        return unexpected(config.error());
    }
    // Filled by position, so the order must follow the members of FilterManagerState; save()
    // copies the same five values back by name.
    return FilterManagerState{config->enabled, config->provider, config->filterSockets, config->filterPackets,
                              config->localizedDescription};
}

// An empty result means the file was written; otherwise the text names the file and the system's
// reason.
std::optional<std::string> AgentFilterManager::save(const FilterManagerState& state) {
    FilterConfiguration config;
    config.enabled = state.enabled;
    config.provider = state.hasProvider;
    config.filterSockets = state.filterSockets;
    config.filterPackets = state.filterPackets;
    config.localizedDescription = state.localizedDescription;
    if (!config.save(m_file)) {
        const std::string why = m_file.string() + " could not be written: " + std::strerror(errno);
        oslog::defaultLog().error("Agent: Filter configuration not saved: %{public}@", why);
        return why;
    }
    oslog::defaultLog().notice("Agent: Filter configuration saved: %{public}@", config.encode());
    return std::nullopt;
}

std::optional<std::string> AgentFilterManager::remove() {
    // A file that is already absent counts as removed, so repeating the call succeeds.
    if (::unlink(m_file.c_str()) != 0 && errno != ENOENT) {
        const std::string why = m_file.string() + " could not be removed: " + std::strerror(errno);
        oslog::defaultLog().error("Agent: Filter configuration not removed: %{public}@", why);
        return why;
    }
    oslog::defaultLog().notice("Agent: Filter configuration removed");
    return std::nullopt;
}

} // namespace tw
