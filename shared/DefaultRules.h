#pragma once

// The entries built into the allow and deny lists. Both the app and the daemon merge them under the user's
// and the console's entries; they are never written to the suite.

#include <string>
#include <vector>

namespace tw {

/// The fourteen built-in allow domains: link shorteners and the app store's hosts.
const std::vector<std::string>& defaultAllowDomains();

/// The twenty built-in denied app identifiers (entries of type ios), in order.
const std::vector<std::string>& defaultDenyApps();

} // namespace tw
