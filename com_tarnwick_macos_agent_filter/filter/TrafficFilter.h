#pragma once

// The traffic decision: one new outbound TCP flow to a verdict. The allow check first (an allow-list hit
// wins over every block rule), then the block check, then the user's per-category switch (also for blocks
// served from the cache); a fresh block is reported to the console and remembered in the blocked cache.
// Holds no state of its own.

#include "com_tarnwick_macos_agent_filter/filter/AllowedCheckService.h"
#include "com_tarnwick_macos_agent_filter/filter/BlockedCacheService.h"
#include "com_tarnwick_macos_agent_filter/filter/BlockedCheckService.h"
#include "com_tarnwick_macos_agent_filter/filter/EventNotifier.h"
#include "com_tarnwick_macos_agent_filter/filter/ProcessDetailsHelpers.h"
#include "com_tarnwick_macos_agent_filter/filter/UserLists.h"
#include "platform/netext/FilterFlow.h"
#include "shared/BlockedClass.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw {

enum class FlowVerdict { allow, drop };

struct TrafficResult {
    FlowVerdict verdict = FlowVerdict::allow;
    /// The block record when, and only when, the verdict is drop.
    std::shared_ptr<BlockedClass> blocked;
    /// The host name the caller passed in.
    std::optional<std::string> domain;
    /// The remote address as used for all checks (IPv6 in expanded form); empty for a flow never decided.
    std::string ipAddress;
    /// The remote port text.
    std::optional<std::string> port;
    /// True when the drop came from the blocked cache.
    bool fromCache = false;
    /// Allowed only because the country of the address is not known yet while country blocking is on and a
    /// lookup of it is under way: the caller may hold the flow until the lookup ends and decide it again.
    bool awaitingLocation = false;
};

class TrafficFilter {
public:
    TrafficFilter(AllowedCheckService& allowedCheck, BlockedCheckService& blockedCheck,
                  BlockedCacheService& blockedCache, EventNotifier& notifier, const UserListsSource& lists,
                  ProcessDetailsHelpers& processes);

    /// The verdict for a flow; finds the flow's process when a check needs it.
    TrafficResult evaluate(const platform::FilterSocketFlow& flow, const std::optional<std::string>& domain) const;

    /// The same with the flow's process as the provider holds it: looked up at most once, and only when a
    /// check needs it (the process deny list, a cached Process block) or a new block is reported, so that
    /// a blocked flow's program is found before its verdict is given. `aliases`: the further names of the
    /// address (the DNS answer's alias chain); the block check tries each of them after `domain`, and a
    /// block by name carries the name that matched, which the report names.
    TrafficResult evaluate(const platform::FilterSocketFlow& flow, const std::optional<std::string>& domain,
                           LazyProcess& process, const std::vector<std::string>& aliases = {}) const;

    /// The same with the process already known.
    TrafficResult evaluate(const platform::FilterSocketFlow& flow, const std::optional<std::string>& domain,
                           const ProcessDetails& process, const std::vector<std::string>& aliases = {}) const;

private:
    AllowedCheckService& m_allowedCheck;
    BlockedCheckService& m_blockedCheck;
    BlockedCacheService& m_blockedCache;
    EventNotifier& m_notifier;
    const UserListsSource& m_lists;
    ProcessDetailsHelpers& m_processes;
};

} // namespace tw
