#pragma once

// Pieces shared by the tests of the rules files, the cloud sync and the timer: rules documents packed the way
// the update server ships them, an update server on loopback whose answer per file a test sets, and a
// decision engine with nothing behind its geofence.

#include "com_tarnwick_macos_agent_filter/filter/FilterEngine.h"
#include "com_tarnwick_macos_agent_filter/services/Decrypt.h"
#include "com_tarnwick_macos_agent_filter/services/RC4Stream.h"
#include "com_tarnwick_macos_agent_filter/services/RulesService.h"
#include "platform/urlsession/URLSession.h"
#include "shared/Gzip.h"
#include "tests/support/Files.h"
#include "tests/support/TrustingSession.h"
#include "tools/testservers/HttpsTestServer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <thread>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tw::test {

inline constexpr const char* kTestSecret = "t3stk3y!";

inline constexpr const char* kFilters = RulesService::filtersRulesFileName;
inline constexpr const char* kBlocks = RulesService::blocksRulesFileName;
inline constexpr const char* kAllow = RulesService::allowRulesFileName;

/// 2025-03-04 12:00:00 UTC, a Tuesday.
inline constexpr double kNoon = 1741089600.0;

/// The XML enciphered as a rules file: gzip, then RC4 under the key of `secret`.
inline std::string packRules(const std::string& xml, const std::string& secret = kTestSecret) {
    auto zipped = gzipped(bytesOf(xml));
    std::vector<std::uint8_t> bytes = zipped ? *zipped : std::vector<std::uint8_t>{};
    std::string key = Decrypt::rulesKey(secret);
    RC4Stream::cipherInPlace(RC4Stream::keyInit(bytesOf(key)), bytes);
    return std::string(bytes.begin(), bytes.end());
}

/// Sets a file's modification time (seconds since 1970, with fraction).
inline void setModificationTime(const std::filesystem::path& file, double seconds) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((seconds - static_cast<double>(times[0].tv_sec)) * 1e9);
    utimensat(AT_FDCWD, file.c_str(), times, 0);
}

/// An HTTP date of seconds since 1970, as servers write it ("Tue, 04 Mar 2025 10:15:00 GMT").
inline std::string httpDate(double seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

inline std::string filtersXml(const std::string& groups) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<filters>" + groups + "</filters>";
}
inline std::string blocksXml(const std::string& groups) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<blocks>" + groups + "</blocks>";
}
inline std::string allowXml(const std::vector<std::string>& ips) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<allow>";
    for (const auto& ip : ips)
        xml += "<ip>" + ip + "</ip>";
    return xml + "</allow>";
}

/// The update server: per rules file one answer (status, body, "Last-Modified" under a given spelling).
class RulesServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
        /// None: no date header.
        std::optional<std::string> lastModified;
        std::string headerName = "Last-Modified";
        /// Held until the server's release(), at most this long (zero: answered at once).
        std::chrono::milliseconds holdAtMost{0};
    };

    RulesServer() {
        m_server.setFallback(testservers::Reply{404, ""});
        m_started = m_server.start();
    }

    bool started() const { return m_started; }
    testservers::HttpsTestServer& server() { return m_server; }
    std::string baseURL() const { return m_server.baseURL(); }

    /// The session that trusts this server's CA.
    std::shared_ptr<platform::URLSession> session() const {
        platform::URLSessionConfiguration c;
        c.maxBodyBytes = 64 * 1024 * 1024;
        return testing::sessionTrusting(m_server, c);
    }

    void set(const std::string& fileName, Answer answer) {
        auto shared = std::make_shared<Answer>(std::move(answer));
        m_server.setHandler(std::string("/privacy/mac/") + fileName,
                            [this, shared](const testservers::RecordedRequest&) {
                                int now = ++m_inFlight;
                                int seen = m_maxInFlight.load();
                                while (now > seen && !m_maxInFlight.compare_exchange_weak(seen, now)) {
                                }
                                if (m_onRequest) m_onRequest();
                                if (m_delay.count() > 0) std::this_thread::sleep_for(m_delay);
                                testservers::Reply reply(shared->status, shared->body, "application/octet-stream");
                                reply.holdAtMost = shared->holdAtMost;
                                if (shared->lastModified)
                                    reply.headers.emplace_back(shared->headerName, *shared->lastModified);
                                --m_inFlight;
                                return reply;
                            });
    }
    /// A packed document dated `seconds`, 200.
    void serve(const std::string& fileName, const std::string& xml, double seconds) {
        set(fileName, Answer{200, packRules(xml), httpDate(seconds)});
    }

    std::size_t requests(const std::string& fileName) const {
        return m_server.requestCount(std::string("/privacy/mac/") + fileName);
    }
    std::size_t requests() const { return m_server.requestCount(); }

    /// What a rules service needs to fetch from this server into `filtersDirectory`: the session, the URL and
    /// the test secret. The rest is the test's.
    RulesService::Parts rulesParts(const std::filesystem::path& filtersDirectory) const {
        RulesService::Parts parts;
        parts.session = session();
        parts.updateServerURL = baseURL();
        parts.rulesSecret = kTestSecret;
        parts.filtersDirectory = filtersDirectory;
        return parts;
    }

    /// Runs on the server's thread with every rules request (before answering).
    void onRequest(std::function<void()> hook) { m_onRequest = std::move(hook); }
    void setDelay(std::chrono::milliseconds delay) { m_delay = delay; }
    int maxInFlight() const { return m_maxInFlight.load(); }

private:
    testservers::HttpsTestServer m_server;
    bool m_started = false;
    std::function<void()> m_onRequest;
    std::chrono::milliseconds m_delay{0};
    std::atomic<int> m_inFlight{0};
    std::atomic<int> m_maxInFlight{0};
};

/// The geofence never blocks; reports go nowhere.
struct QuietGeo : GeoLookup {
    GeoLookupResult lookup(const std::string&) override {
        GeoLookupResult r;
        r.blockedClass = std::make_shared<BlockedClass>();
        return r;
    }
};
struct QuietNotifier : EventNotifier {
    void notifyEvent(ThreatType, std::int64_t, const std::string&, const std::optional<std::string>&,
                     const std::string&, std::int64_t, const std::optional<GeoClass>&) override {}
};

/// A decision engine over empty settings.
struct TestEngine {
    QuietGeo geo;
    QuietNotifier notifier;
    FilterEngine engine{geo, notifier, [] { return std::make_shared<const AgentDefaultsSnapshot>(); }};
};

} // namespace tw::test
