// tarnwick-events: prints the filter daemon's event log (the blocks it recorded), oldest first, one line each:
//
//   2026-12-12 17:27:12  Advertising  ads.example.com  203.0.113.20:80  curl
//
//   tarnwick-events [--suite FILE] [--last] [--tsv] [--follow]
//
// --suite reads another suite file than the daemon's app-group suite (which TARNWICK_CONTAINER_ROOT moves);
// --last prints only the newest event; --tsv separates the fields by tabs (time, category, host, address,
// port, process) for scripts; --follow keeps running and prints each new block as the daemon records it.
//
// It only reads: a suite that cannot be read is reported as damaged (status 1) and left as it is, and nothing
// is created. A suite that does not exist yet holds no events, which is said on standard error (status 0).

#include "platform/defaults/DefaultsSuite.h"
#include "platform/defaults/PropertyValue.h"
#include "shared/AgentDefaults.h"
#include "shared/EventLog.h"
#include "shared/JsonCoding.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

using namespace tw;

namespace {

constexpr const char* kUsage = "usage: tarnwick-events [--suite FILE] [--last] [--tsv] [--follow]\n";

// A command line it cannot follow: the mistake first, then how it is used.
int refuse(const std::string& message) {
    std::fprintf(stderr, "tarnwick-events: %s\n%s", message.c_str(), kUsage);
    return 2;
}

int help() {
    std::fputs(kUsage, stdout);
    std::fputs("Prints the filter daemon's event log (the connections it blocked), oldest first.\n"
               "\n"
               "  --suite FILE  read the event log of this suite file instead of the daemon's\n"
               "  --last        print only the newest event\n"
               "  --tsv         tab-separated fields: time, category, host, address, port, process\n"
               "  --follow      keep running and print each new block as it is recorded\n"
               "  --help        print this help\n",
               stdout);
    return 0;
}

std::string localTime(double seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

std::string orDash(const std::optional<std::string>& s) {
    return s && !s->empty() ? *s : "-";
}

void print(const EventLog& e, bool tsv) {
    const std::string when = localTime(e.timestamp);
    const std::string category(title(e.threatType));
    if (tsv) {
        std::printf("%s\t%s\t%s\t%s\t%s\t%s\n", when.c_str(), category.c_str(), orDash(e.hostname).c_str(),
                    orDash(e.ipAddress).c_str(), orDash(e.port).c_str(), orDash(e.processName).c_str());
    } else {
        std::string address = orDash(e.ipAddress);
        if (address.find(':') != std::string::npos) address = "[" + address + "]";
        std::printf("%s  %-12s %-22s %s:%s  %s\n", when.c_str(), category.c_str(), orDash(e.hostname).c_str(),
                    address.c_str(), orDash(e.port).c_str(), orDash(e.processName).c_str());
    }
}

/// What the suite file holds now.
struct Reading {
    std::vector<EventLog> events;
    std::string damage; // why the file cannot be read; empty when it could
    bool absent = false; // no file there
};

/// Reads the event log out of the suite file without changing anything. A missing file holds no events.
Reading readEvents(const std::filesystem::path& file) {
    Reading r;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) { // not there (yet): nothing recorded
            r.absent = true;
            return r;
        }
        r.damage = "it cannot be opened";
        return r;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str().empty()) return r;
    const auto root = nlohmann::json::parse(text.str(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        r.damage = "it is not a suite (a JSON object)";
        return r;
    }
    const auto it = root.find("events_log");
    if (it == root.end()) return r;
    const auto value = platform::PropertyValue::fromJson(*it);
    const std::string* log = value ? value->string() : nullptr;
    if (!log) {
        r.damage = "its event log is not a text";
        return r;
    }
    auto events = decodeJson<std::vector<EventLog>>(*log);
    if (!events) {
        r.damage = "its event log cannot be read: " + events.error().description();
        return r;
    }
    r.events = std::move(*events);
    return r;
}

/// Identifies one version of the file: a new write replaces the file (or changes its size or time).
std::string stamp(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return "";
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) +
           "." + std::to_string(st.st_mtim.tv_nsec);
}

int damaged(const std::filesystem::path& file, const std::string& why) {
    std::fprintf(stderr, "tarnwick-events: %s is damaged: %s; it is left as it is\n", file.c_str(), why.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    std::optional<std::filesystem::path> suiteFile;
    bool last = false, tsv = false, follow = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h")
            return help();
        else if (a == "--suite") {
            if (i + 1 >= argc) return refuse("--suite needs a file");
            suiteFile = argv[++i];
        } else if (a == "--last")
            last = true;
        else if (a == "--tsv")
            tsv = true;
        else if (a == "--follow")
            follow = true;
        else
            return refuse((a.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") + a);
    }
    const std::filesystem::path file =
        suiteFile ? *suiteFile
                  : platform::DefaultsSuite::filePath(AgentDefaults::kSuiteName, AgentDefaults::kSuiteName,
                                                      platform::ContainerRole::extension);

    std::string seenStamp = stamp(file);
    Reading reading = readEvents(file);
    if (!reading.damage.empty()) return damaged(file, reading.damage);
    if (reading.absent) {
        // Said apart from the events, so that a script reading them sees none.
        std::fprintf(stderr, "tarnwick-events: there is no event log at %s (the daemon has recorded no block there)\n",
                     file.c_str());
    }
    const auto& events = reading.events;
    for (std::size_t i = last && !events.empty() ? events.size() - 1 : 0; i < events.size(); ++i) print(events[i], tsv);
    std::fflush(stdout);
    if (!follow) return 0;

    // The log is rewritten whole at each block, oldest events dropping out: a new event is one not seen yet.
    std::set<std::string> seen;
    for (const auto& e : events) seen.insert(e.id);
    while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::string now = stamp(file);
        if (now == seenStamp) continue;
        seenStamp = now;
        reading = readEvents(file);
        if (!reading.damage.empty()) return damaged(file, reading.damage);
        std::set<std::string> present;
        for (const auto& e : reading.events) {
            present.insert(e.id);
            if (!seen.count(e.id)) print(e, tsv);
        }
        seen = std::move(present);
        std::fflush(stdout);
    }
}
