#pragma once

// The blocked cache: every fresh block by remote address, so that later flows to the address are dropped
// at once and reported only once. Entries leave only by the lookup's own rule or when a reload empties
// the cache; it is never trimmed or aged.

#include "com_tarnwick_macos_agent_filter/filter/LazyProcess.h"
#include "shared/BlockedClass.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tw {

class BlockedCacheService {
public:
    /// Size figure of the cache (kept for reference; the cache is not trimmed to it).
    int blocksCacheSize = 1000;
    /// Counter of blocked bytes.
    std::int64_t bytesBlocked = 0;

    /// The record cached for the address:
    ///   - a record without host (a block by address, process or country), met by a flow that has a host
    ///     name, is a hit only for the name and the program of the flow it was made for (letter case aside):
    ///     a program that retries a blocked destination is answered from the cache, with no new event.
    ///     For any other name it is removed and is a miss, so that the name-based rules get their turn;
    ///   - a Process record is only for flows of the process it was made for: for any other process it is a
    ///     miss (and stays cached for its own). Only such a record makes the flow's process be looked up,
    ///     and that outside the cache's lock.
    std::shared_ptr<BlockedClass> lookup(const std::string& ip, const std::optional<std::string>& domain,
                                         LazyProcess& process);

    /// Caches the record under its ipAddress (insert or replace), with the name of the flow's process and the
    /// host name the flow had (kept only for a record without host of its own).
    void insert(std::shared_ptr<BlockedClass> record, std::string_view processName = {},
                const std::optional<std::string>& flowHost = std::nullopt);

    struct Insertion {
        /// The record that answers the flow: the one given, or the one already cached.
        std::shared_ptr<BlockedClass> record;
        /// Whether the given record went in, that is whether the block is new.
        bool inserted = false;
    };
    /// Caches a fresh block as insert does, unless the cache already holds one that answers this flow (as
    /// lookup would, for the flow's name and program): that one is kept and returned. One step under the
    /// lock, so that of several flows to a newly blocked address decided at once, exactly one finds its
    /// block new (and reports it).
    Insertion insertIfNew(std::shared_ptr<BlockedClass> record, std::string_view processName,
                          const std::optional<std::string>& flowHost);

    void remove(const std::string& ip);

    /// Replaces the cache by an empty one (the reload paths).
    void removeAll();

    std::size_t count() const;

private:
    struct Entry {
        std::shared_ptr<BlockedClass> record;
        std::string processName;
        /// For a record without host: the folded host name of the flow it was made for, if that flow had one.
        std::optional<std::string> flowHost;
    };
    /// What an entry is to a flow with this domain: its own flow's name again, gone by, or valid.
    enum class Match { valid, sameFlowName, stale };
    static Match match(const Entry& entry, const std::optional<std::string>& domain);
    /// Whether the entry answers a flow with this name from this program.
    static bool answers(const Entry& entry, const std::optional<std::string>& domain, std::string_view processName);
    static Entry makeEntry(std::shared_ptr<BlockedClass> record, std::string_view processName,
                           const std::optional<std::string>& flowHost);

    mutable std::shared_mutex m_mutex;
    std::unordered_map<std::string, Entry> m_blockedMap;
};

} // namespace tw
