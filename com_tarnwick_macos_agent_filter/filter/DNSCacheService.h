#pragma once

// The name cache: which host name the DNS answers gave for an address. A bounded list, oldest first; a
// lookup takes the oldest object holding the address. Stores are synchronous, so an answer processed before
// a connection is decided is always seen by that decision.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace tw {

struct DNSCacheObject {
    std::string Hostname;
    /// Address texts of one response, in answer order (IPv6 in the expanded form).
    std::vector<std::string> ipAddresses;
    std::chrono::system_clock::time_point timestamp;
};

class DNSCacheService {
public:
    static constexpr std::size_t maxCacheSize = 1000;

    /// The process's instance.
    static DNSCacheService& shared();

    /// Appends an object for the name and addresses, dropping the oldest when the cache is full.
    void store(const std::string& hostname, const std::vector<std::string>& addresses);
    /// The name of the oldest object that holds exactly this address text.
    std::optional<std::string> lookup(const std::string& address) const;
    void clear();

    std::size_t count() const;
    std::vector<DNSCacheObject> objects() const;

private:
    mutable std::shared_mutex m_mutex;
    std::deque<DNSCacheObject> m_cache;
};

} // namespace tw
