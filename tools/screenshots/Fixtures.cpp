/*
 * Makes seeded logs of blocked connections and a small set of events with awkward texts, and
 * stores such logs where the app reads them. A log is built by drawing a kind by weight, then
 * deriving host, process, address and port from one further random number, so the whole log
 * follows from the seed. Storing is a separate step that turns the events into JSON text and
 * writes it to the app's defaults suite, optionally with the time of the last rules update.
 */
#include "tools/screenshots/Fixtures.h"

#include "platform/defaults/DefaultsSuite.h"
#include "shared/SharedDefaults.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

namespace tw::fixtures {
namespace {

struct Kind {
    ThreatType type;
    int weight;
    // Four empty strings mark a kind whose events carry no host name; eventLog then always gives
    // them an address.
    std::array<const char*, 4> hosts;
};

// The weights are relative shares. They add up to 100 here, but eventLog sums them itself, so a
// row can be added or reweighted without touching the others.
constexpr std::array kKinds{
    Kind{ThreatType::Advertising, 34, {"ads.example.com", "banners.example.net", "pixel.adnet.example", "cdn.adserve.example"}},
    Kind{ThreatType::Profiling, 22, {"metrics.tracker.example", "collect.profiler.example", "beacon.example.org", "id.sync.example"}},
    Kind{ThreatType::Phishing, 7, {"login-verify.example", "secure-bank.example.net", "account-check.example", "paypal-help.example"}},
    Kind{ThreatType::BotNet, 5, {"c2.botnet.example", "relay.example.info", "node17.swarm.example", "cmd.example.biz"}},
    Kind{ThreatType::CryptoJacking, 4, {"pool.miner.example", "coinhive.example", "xmr.example.net", "hash.example.org"}},
    Kind{ThreatType::Facebook, 6, {"graph.social.example", "connect.social.example", "pixel.social.example", "edge.social.example"}},
    Kind{ThreatType::TikTok, 4, {"api.shortvideo.example", "log.shortvideo.example", "mon.shortvideo.example", "v16.shortvideo.example"}},
    Kind{ThreatType::Geofence, 5, {"", "", "", ""}},
    Kind{ThreatType::DarkWeb, 2, {"onion-gate.example", "tor2web.example", "hidden.example", "darkmarket.example"}},
    Kind{ThreatType::Homograph, 2, {"xn--pple-43d.example", "xn--80ak6aa92e.example", "g00gle.example", "rnicrosoft.example"}},
    Kind{ThreatType::BadNetwork, 3, {"", "", "", ""}},
    Kind{ThreatType::Suspect, 3, {"", "", "", ""}},
    Kind{ThreatType::DenyList, 2, {"blocked.by-me.example", "casino.example", "news-i-avoid.example", "games.example"}},
    Kind{ThreatType::Forensics, 1, {"telemetry.vendor.example", "crash.vendor.example", "diag.vendor.example", "sync.vendor.example"}},
};

constexpr std::array kProcesses{"firefox-esr", "chromium", "thunderbird", "curl", "spotify", "code", "slack", "apt",
                                "python3", "gnome-software", "evolution", "signal-desktop"};

// Takes its bytes from the caller's generator rather than a system source, so ids repeat with the
// seed. The sixteen draws per call also move the generator on for whatever is drawn next.
std::string uuidText(std::mt19937& rng) {
    std::uniform_int_distribution<unsigned> byte(0, 255);
    char out[37];
    unsigned b[16];
    for (auto& x : b) x = byte(rng);
    // Sets the version 4 and variant bits of a random UUID: 0xA7 becomes 0x47 here, and 0x1F in
    // byte 8 becomes 0x9F.
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

} // namespace

// Each event takes its draws in a fixed order: kind, then n, then the id. Adding or moving a draw
// changes every later event for the same seed.
std::vector<EventLog> eventLog(int count, double newest, double spanSeconds, unsigned seed) {
    std::mt19937 rng(seed);
    int total = 0;
    for (const auto& k : kKinds) total += k.weight;
    std::uniform_int_distribution<int> pick(0, total - 1), any(0, 1 << 20);
    std::vector<EventLog> log;
    log.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        int r = pick(rng);
        const Kind* kind = &kKinds[0];
        // Walks the weights to find the kind r falls in. With r = 60, 34 and then 22 are taken
        // off, leaving 4, which is below 7: phishing. As r is below the total, the walk always
        // ends at the break.
        for (const auto& k : kKinds) {
            if (r < k.weight) {
                kind = &k;
                break;
            }
            r -= k.weight;
        }
        // One number decides all the remaining fields through different remainders. It is never
        // negative, so the remainders can serve as indexes.
        const int n = any(rng);
        EventLog e;
        e.id = uuidText(rng);
        e.threatType = kind->type;
        // The last event falls exactly on newest and the first one step after the start: 4 events
        // over 100 seconds lie 75, 50, 25 and 0 seconds before newest.
        e.timestamp = newest - spanSeconds + spanSeconds * (i + 1) / count;
        const std::string host = kind->hosts[std::size_t(n % 4)];
        if (!host.empty()) e.hostname = host;
        if (n % 7 != 0) e.processName = kProcesses[std::size_t(n % kProcesses.size())];
        // An event without a host always gets an IPv4 address, so none lacks both. With a host,
        // even n gives IPv4, and odd n gives IPv6 or, as with n = 23, no address at all.
        if (n % 2 == 0 || host.empty()) {
            e.ipAddress = "203.0.113." + std::to_string(1 + n % 250);
        } else if (n % 5 == 1) {
            // The remainder is written in decimal digits and is at most 4095, so it always fits
            // one IPv6 group.
            e.ipAddress = "2001:db8:10::" + std::to_string(n % 4096);
        }
        if (n % 11 != 0) e.port = n % 3 == 0 ? "80" : "443";
        log.push_back(std::move(e));
    }
    return log;
}

std::vector<EventLog> untrustedEvents(double newest) {
    std::string longHost;
    // Labels of 16, 10 and 10 characters repeat until the text reaches 253 or more; it stops at
    // 261 and is cut back below.
    for (int i = 0; longHost.size() < 253; ++i) {
        if (i > 0) longHost.push_back('.');
        longHost.append(i % 3 ? "abcdefghij" : "label-0123456789");
    }
    longHost.resize(253);
    // A cut right after a label would leave a trailing dot. With these labels the name ends in
    // "ab", so this matters once their lengths change.
    if (longHost.back() == '.') longHost.back() = 'x';
    std::vector<EventLog> out;
    // The id and the time come from the number of events so far, so the order of the calls below
    // counts. Each event is 37 seconds older than the one before: newest first, the reverse of
    // eventLog.
    auto add = [&](ThreatType type, std::string host, std::string process, std::string address) {
        EventLog e;
        e.id = "untrusted-" + std::to_string(out.size());
        e.threatType = type;
        e.timestamp = newest - double(out.size()) * 37;
        e.hostname = std::move(host);
        e.processName = std::move(process);
        e.ipAddress = std::move(address);
        e.port = "443";
        out.push_back(std::move(e));
    };
    add(ThreatType::Advertising, longHost, "firefox-esr", "203.0.113.50");
    add(ThreatType::Phishing, "<img src=\"http://203.0.113.9/pixel.png\"><b>login</b>.example", "<i>chromium</i>",
        "<a href=\"x\">198.51.100.7</a>");
    add(ThreatType::Profiling, "\u05D3\u05D5\u05D2\u05DE\u05D4.\u05D8\u05E1\u05D8.example", "\u0645\u062A\u0635\u0641\u062D",
        "2001:db8:10::20");
    // The flag is one emoji joined from four code points, so cutting the text by code units or
    // code points can split it.
    add(ThreatType::BotNet, "\U0001F600\U0001F525.emoji-\U0001F3F4\u200D\u2620\uFE0F.example", "bot\U0001F916", "203.0.113.60");
    add(ThreatType::Suspect, "never-shown-for-suspect.example", "curl", "203.0.113.61");
    return out;
}

double now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The list is written whole and in the given order, not merged with a stored one. Without rulesAge
// the stored update time is left as it was.
void storeAppEventLog(const std::vector<EventLog>& events, std::optional<double> rulesAge) {
    const std::string group = SharedDefaults::groupName("com.tarnwick.macos.agent");
    auto suite = platform::DefaultsSuite::open(group, group, platform::ContainerRole::app);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : events) list.push_back(e.toJson());
    suite->set(SharedDefaults::EventsLogKey, list.dump());
    if (rulesAge) suite->set(SharedDefaults::RulesUpdatedKey, platform::Date{now() - *rulesAge});
}

} // namespace tw::fixtures
