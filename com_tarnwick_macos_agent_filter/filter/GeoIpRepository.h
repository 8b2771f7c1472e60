#pragma once

// The geo log: the located addresses that the geofence blocked, kept as one JSON array of GeoClass under
// "geoData" in the app-group suite, where the app reads it for its map. At most one record per map position
// (latitude and longitude texts) and at most 1000 records; reads see the records oldest first.
//
// The decoded log is kept in memory. It is read again from the suite only when the stored value is no
// longer the one it was decoded from (another writer, the suite replaced by the app's copy) or after
// invalidate(), so a lookup costs a hash probe, not a decode.

#include "platform/defaults/DefaultsSuite.h"
#include "shared/GeoClass.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tw {

class GeoIpRepository {
public:
    static constexpr const char* sharedDefaultsKey = "geoData";
    static constexpr std::size_t limit = 1000;

    /// A log kept in `suite`; with none, nothing is found and nothing is stored.
    explicit GeoIpRepository(std::shared_ptr<platform::DefaultsSuite> suite);
    /// Stores the additions still waiting, then stops.
    ~GeoIpRepository();
    GeoIpRepository(const GeoIpRepository&) = delete;
    GeoIpRepository& operator=(const GeoIpRepository&) = delete;

    /// The process's log: the one installed, else one over the suite of AgentDefaults::shared().
    static std::shared_ptr<GeoIpRepository> shared();
    static void installShared(std::shared_ptr<GeoIpRepository> repository);

    /// The oldest record for the address (exact text), if any.
    std::optional<GeoClass> find(const std::string& address) const;

    /// Adds a record: returns at once; the log is rewritten in the background, in the order of the calls.
    /// A record at the position of a stored one replaces it; at the limit the oldest record goes. Additions
    /// waiting for the writer at the same position are merged (the later one wins, as it would on disk), and
    /// adding again the record that was added last changes nothing and writes nothing.
    void add(GeoClass geo);

    /// Waits until every addition made before the call is stored.
    void flush();

    /// The stored text exactly as stored; nothing when there is none.
    std::optional<std::string> loadGeoDataString() const;

    /// Forgets the decoded log; the next read decodes the stored value again. Call it when the suite was
    /// replaced by other means than this object.
    void invalidate();

    /// A stored text as a list, sorted oldest first (stable); nothing (and log lines) when it is not a JSON
    /// array of GeoClass.
    static std::optional<std::vector<GeoClass>> decodeGeoData(std::string_view text);

private:
    // The decoded form of one stored value.
    struct Decoded {
        std::optional<platform::PropertyValue> source;           // the stored value it was made from (none: no value)
        std::vector<GeoClass> records;                           // oldest first
        std::unordered_map<std::string, std::size_t> firstIndex; // address -> its oldest record
        std::optional<GeoClass> lastStored;                      // the last element of the stored array
    };

    /// The decoded log for the stored value now, decoding it when it changed.
    std::shared_ptr<const Decoded> current() const;
    /// `records` in stored order.
    static std::shared_ptr<const Decoded> makeDecoded(std::optional<platform::PropertyValue> source,
                                                      std::vector<GeoClass> records);
    static std::optional<std::vector<GeoClass>> decodeStoredOrder(std::string_view text);
    void addNow(GeoClass geo);
    bool save(const std::vector<GeoClass>& records);
    void runWriter();

    std::shared_ptr<platform::DefaultsSuite> m_suite;

    mutable std::shared_mutex m_cacheMutex;
    mutable std::shared_ptr<const Decoded> m_decoded;

    // Additions run one after another on a writer thread of their own.
    std::mutex m_queueMutex;
    std::condition_variable m_queueChanged;
    std::deque<GeoClass> m_pending;
    std::size_t m_submitted = 0, m_done = 0;
    bool m_stopping = false;
    std::thread m_writer;
};

} // namespace tw
