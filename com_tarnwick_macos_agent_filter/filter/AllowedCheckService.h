#pragma once

// The allow check that runs before any block rule: the allow rules file's addresses, the user's allow
// list (addresses and domains, exact and by suffix) and the allowed cache. Its address tables are filled
// from the allow rules file (entries of type None).

#include "com_tarnwick_macos_agent_filter/filter/AllowedCacheService.h"
#include "com_tarnwick_macos_agent_filter/filter/BlockAllowBase.h"
#include "com_tarnwick_macos_agent_filter/filter/LazyProcess.h"
#include "com_tarnwick_macos_agent_filter/filter/UserLists.h"

#include <optional>
#include <string>
#include <vector>

namespace tw {

class AllowedCheckService : public BlockAllowBase {
public:
    AllowedCheckService(AllowedCacheService& allowedCache, const UserListsSource& lists);

    /// True at the first of: the allow file's address tables hold ip; the user's allow list holds ip (or
    /// its /24 as "a.b.c."); with a domain, the allow list holds the domain or the wildcard allow list
    /// matches it by suffix; the allowed cache holds ip for this flow's name. A cached address does not let through a process
    /// on the process deny list: its flow goes on to the block check. The process is looked up only for
    /// that last test, and only while the process deny list has an entry.
    bool check(const std::string& ip, const std::optional<std::string>& domain, LazyProcess& process) const;
    bool check(const std::string& ip, const std::optional<std::string>& domain, LazyProcess& process,
               const UserLists& lists) const;

    /// Table form (`listForm` false): the allow file's tables. List form: the given list (absent = empty).
    bool checkAddressList(const std::string& ip, bool listForm, const std::vector<std::string>* list) const;

private:
    AllowedCacheService& m_allowedCache;
    const UserListsSource& m_lists;
};

} // namespace tw
