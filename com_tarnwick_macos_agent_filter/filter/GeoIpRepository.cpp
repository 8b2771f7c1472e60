#include "com_tarnwick_macos_agent_filter/filter/GeoIpRepository.h"

#include "platform/oslog/OSLog.h"
#include "shared/AgentDefaults.h"
#include "shared/JsonCoding.h"

#include <algorithm>

namespace tw {

namespace {

const std::string* storedText(const std::optional<platform::PropertyValue>& value) {
    return value ? value->string() : nullptr;
}

/// Whether two stored values are the same: the suite shares a value's text between copies, so an unchanged
/// value keeps its text's address; a changed address may still hold the same text (the suite re-read its
/// file after another key changed), which the content comparison catches without a decode.
bool sameText(const std::optional<platform::PropertyValue>& a, const std::optional<platform::PropertyValue>& b,
              bool compareContent) {
    const std::string* x = storedText(a);
    const std::string* y = storedText(b);
    if (x == y) return true;
    if (!x || !y) return false;
    return compareContent && *x == *y;
}

std::mutex g_sharedMutex;
std::shared_ptr<GeoIpRepository> g_shared;

bool olderFirst(const GeoClass& a, const GeoClass& b) {
    return a.timeStamp < b.timeStamp;
}

bool samePosition(const GeoClass& a, const GeoClass& b) {
    return a.latitude == b.latitude && a.longitude == b.longitude;
}

/// The same record (a copy of one made once), not just one at the same position.
bool sameRecord(const GeoClass& a, const GeoClass& b) {
    return a.id == b.id && a.ipAddress == b.ipAddress && a.timeStamp == b.timeStamp && samePosition(a, b) &&
           a.countryCode == b.countryCode;
}

} // namespace

GeoIpRepository::GeoIpRepository(std::shared_ptr<platform::DefaultsSuite> suite) : m_suite(std::move(suite)) {
    m_writer = std::thread([this] { runWriter(); });
}

GeoIpRepository::~GeoIpRepository() {
    {
        std::lock_guard lock(m_queueMutex);
        m_stopping = true;
    }
    m_queueChanged.notify_all();
    m_writer.join();
}

std::shared_ptr<GeoIpRepository> GeoIpRepository::shared() {
    std::lock_guard lock(g_sharedMutex);
    if (!g_shared) {
        g_shared = std::make_shared<GeoIpRepository>(AgentDefaults::shared().groupDefaults());
    }
    return g_shared;
}

void GeoIpRepository::installShared(std::shared_ptr<GeoIpRepository> repository) {
    std::lock_guard lock(g_sharedMutex);
    g_shared = std::move(repository);
}

std::optional<std::vector<GeoClass>> GeoIpRepository::decodeStoredOrder(std::string_view text) {
    auto decoded = decodeList<GeoClass>(text);
    if (!decoded) {
        const auto& log = oslog::defaultLog();
        log.error("Agent: Error decoding geo data json: %{public}s", decoded.error().description());
        log.error("Agent: GEO LOG: JSON String Failed to Decode: %{public}@", text);
        return std::nullopt;
    }
    return std::move(decoded).value();
}

std::optional<std::vector<GeoClass>> GeoIpRepository::decodeGeoData(std::string_view text) {
    auto records = decodeStoredOrder(text);
    if (records) std::stable_sort(records->begin(), records->end(), olderFirst);
    return records;
}

std::shared_ptr<const GeoIpRepository::Decoded>
GeoIpRepository::makeDecoded(std::optional<platform::PropertyValue> source, std::vector<GeoClass> records) {
    auto d = std::make_shared<Decoded>();
    d->source = std::move(source);
    if (!records.empty()) d->lastStored = records.back();
    std::stable_sort(records.begin(), records.end(), olderFirst);
    d->records = std::move(records);
    d->firstIndex.reserve(d->records.size());
    for (std::size_t i = 0; i < d->records.size(); ++i)
        d->firstIndex.try_emplace(d->records[i].ipAddress, i);
    return d;
}

std::shared_ptr<const GeoIpRepository::Decoded> GeoIpRepository::current() const {
    std::optional<platform::PropertyValue> value;
    if (m_suite) value = m_suite->object(sharedDefaultsKey);
    {
        std::shared_lock lock(m_cacheMutex);
        if (m_decoded && sameText(m_decoded->source, value, false)) return m_decoded;
    }
    std::unique_lock lock(m_cacheMutex);
    if (m_decoded && sameText(m_decoded->source, value, true)) {
        if (!sameText(m_decoded->source, value, false)) {
            // Same text under a new address: remember the new one, keep the decoded records.
            auto copy = std::make_shared<Decoded>(*m_decoded);
            copy->source = value;
            m_decoded = std::move(copy);
        }
        return m_decoded;
    }
    std::vector<GeoClass> records;
    if (const std::string* text = storedText(value)) {
        if (auto list = decodeStoredOrder(*text)) records = std::move(*list);
    }
    m_decoded = makeDecoded(std::move(value), std::move(records));
    return m_decoded;
}

std::optional<GeoClass> GeoIpRepository::find(const std::string& address) const {
    auto d = current();
    auto it = d->firstIndex.find(address);
    if (it == d->firstIndex.end()) return std::nullopt;
    return d->records[it->second];
}

void GeoIpRepository::add(GeoClass geo) {
    {
        std::lock_guard lock(m_queueMutex);
        // A waiting addition at the same position would be removed by this one anyway.
        std::erase_if(m_pending, [&](const GeoClass& g) { return samePosition(g, geo); });
        m_pending.push_back(std::move(geo));
        ++m_submitted;
    }
    m_queueChanged.notify_all();
}

void GeoIpRepository::flush() {
    std::unique_lock lock(m_queueMutex);
    std::size_t target = m_submitted;
    m_queueChanged.wait(lock, [&] { return m_done >= target; });
}

void GeoIpRepository::runWriter() {
    std::unique_lock lock(m_queueMutex);
    for (;;) {
        m_queueChanged.wait(lock, [&] { return m_stopping || !m_pending.empty(); });
        if (m_pending.empty()) return;
        GeoClass next = std::move(m_pending.front());
        m_pending.pop_front();
        std::size_t reached = m_submitted - m_pending.size(); // merged additions are done with this one
        lock.unlock();
        addNow(std::move(next));
        lock.lock();
        m_done = reached;
        m_queueChanged.notify_all();
    }
}

void GeoIpRepository::addNow(GeoClass geo) {
    // Starts from the stored log as it is now (an undecodable value counts as an empty log).
    auto now = current();
    // The geofence adds a located address again on every block; when it is already the last record, the
    // rewrite would store the same array.
    if (now->lastStored && sameRecord(*now->lastStored, geo)) return;
    std::vector<GeoClass> records = now->records;
    std::erase_if(records, [&](const GeoClass& g) { return samePosition(g, geo); });
    if (records.size() >= limit) records.erase(records.begin()); // the oldest; the first of equals
    records.push_back(std::move(geo));
    save(records);
}

bool GeoIpRepository::save(const std::vector<GeoClass>& records) {
    if (!m_suite) return false;
    platform::PropertyValue value(encodeList(records));
    if (!m_suite->set(sharedDefaultsKey, value)) return false;

    // The stored array keeps the order of the additions; readers see it oldest first.
    auto decoded = makeDecoded(std::move(value), records);
    std::unique_lock lock(m_cacheMutex);
    m_decoded = std::move(decoded);
    return true;
}

std::optional<std::string> GeoIpRepository::loadGeoDataString() const {
    if (!m_suite) return std::nullopt;
    auto value = m_suite->object(sharedDefaultsKey);
    if (const std::string* text = storedText(value)) return *text;
    return std::nullopt;
}

void GeoIpRepository::invalidate() {
    std::unique_lock lock(m_cacheMutex);
    m_decoded.reset();
}

} // namespace tw
