#pragma once

// The name cache: which host names the DNS answers gave for an address. Each address is filed under the
// names of the newest answer that held it: the name the program asked for, then the aliases of the answer's
// chain that led to the address. The name a program asked for last is the one it is about to connect to,
// so a newer answer replaces what an older one said about the address (an address shared by a CDN and a
// tracker is judged by the name just asked for, not by whichever name came first).
//
// The cache holds at most 1000 addresses; storing one more drops the address stored longest ago. Stores are
// synchronous, so an answer processed before a connection is decided is always seen by that decision.

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tw {

class DNSCacheService {
public:
    /// Addresses kept.
    static constexpr std::size_t maxCacheSize = 1000;

    /// The process's instance.
    static DNSCacheService& shared();

    /// Files every address under the one name.
    void store(const std::string& hostname, const std::vector<std::string>& addresses);
    /// Files the address under its names: the asked name first, then the aliases that led to it. Nothing
    /// happens for an empty list.
    void storeNames(const std::string& address, std::vector<std::string> names);

    /// The name asked for in the newest answer that held exactly this address text.
    std::optional<std::string> lookup(const std::string& address) const;
    /// Every name the address is filed under, the asked name first; empty when it is not known.
    std::vector<std::string> names(const std::string& address) const;
    void clear();

    /// Addresses held.
    std::size_t count() const;
    /// The addresses held, the one stored longest ago first.
    std::vector<std::string> addresses() const;

private:
    struct Entry {
        std::vector<std::string> names;
        std::chrono::system_clock::time_point timestamp;
        std::list<std::string>::iterator age;
    };
    /// Under the lock: files one address, making it the newest.
    void fileLocked(const std::string& address, std::vector<std::string> names,
                    std::chrono::system_clock::time_point now);

    mutable std::shared_mutex m_mutex;
    std::unordered_map<std::string, Entry> m_byAddress;
    std::list<std::string> m_ages; // addresses, the one stored longest ago first
};

} // namespace tw
