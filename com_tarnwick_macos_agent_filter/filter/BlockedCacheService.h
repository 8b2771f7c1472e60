#pragma once

// The blocked cache: every fresh block by remote address and by the name of the flow it was made for, so
// that a program that retries a blocked destination is dropped at once and reported only once. An address
// often serves several names (a CDN does this all day): a block holds for the name that decided its flow,
// never for another name that resolves there, which is decided afresh and makes its own entry. Entries
// leave only when a reload empties the cache, or when an address gathers more than kNamesPerAddress of
// them (the oldest goes); the cache is not otherwise trimmed or aged.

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
#include <vector>

namespace tw {

class BlockedCacheService {
public:
    /// Size figure of the cache (kept for reference; the cache is not trimmed to it).
    int blocksCacheSize = 1000;
    /// Counter of blocked bytes.
    std::int64_t bytesBlocked = 0;
    /// Entries kept per address (one per name of a blocked flow, and one for flows without a name).
    static constexpr std::size_t kNamesPerAddress = 32;

    /// The record cached for the address that answers this flow:
    ///   - a flow with a host name is answered only by the entry made for a flow with the same name (letter
    ///     case aside); for a record without host of its own (a block by address, process or country) only
    ///     when it is also the same program. Any other flow to the address is a miss and is decided afresh;
    ///   - a flow without a name is answered by the entry made for a flow without a name, else by the newest
    ///     entry of the address;
    ///   - a Process record is only for flows of the process it was made for: for any other process it is a
    ///     miss (and stays cached for its own).
    /// The flow's process is looked up only when the entry found asks for a program, and outside the lock.
    std::shared_ptr<BlockedClass> lookup(const std::string& ip, const std::optional<std::string>& domain,
                                         LazyProcess& process);

    /// Caches the record under its ipAddress for flows with the host name `flowHost` (by default the
    /// record's own host; none: for flows without a name) and the program `processName`, replacing what was
    /// cached for that address and name.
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

    /// Removes every entry of the address.
    void remove(const std::string& ip);

    /// Replaces the cache by an empty one (the reload paths).
    void removeAll();

    /// Entries held (an address blocked under two names counts twice).
    std::size_t count() const;

private:
    struct Entry {
        std::shared_ptr<BlockedClass> record;
        std::string processName;
        /// The folded host name of the flow the entry was made for; none for a flow without a name.
        std::optional<std::string> flowHost;
    };
    /// The entries of one address, the oldest first.
    using Entries = std::vector<Entry>;

    /// The entry that stands for this flow's name (by name only), or nullptr.
    static const Entry* entryFor(const Entries& entries, const std::optional<std::string>& domain);
    /// Whether the entry answers a flow of this program (the name already matched).
    static bool programMatches(const Entry& entry, const std::optional<std::string>& domain,
                               std::string_view processName);
    /// Whether the entry asks for the flow's program before it answers.
    static bool needsProgram(const Entry& entry, const std::optional<std::string>& domain);
    static Entry makeEntry(std::shared_ptr<BlockedClass> record, std::string_view processName,
                           const std::optional<std::string>& flowHost);
    /// Under the exclusive lock: puts the entry in, replacing the one for the same name.
    void storeLocked(std::string key, Entry entry);

    mutable std::shared_mutex m_mutex;
    std::unordered_map<std::string, Entries> m_blockedMap;
};

} // namespace tw
