// tarnwick-events: prints the filter daemon's event log (the blocks it recorded), oldest first, one line each:
//
//   2026-12-12 17:27:12  Advertising  ads.example.com  203.0.113.20:80  curl
//
//   tarnwick-events [--suite FILE] [--last] [--tsv]
//
// --suite reads another suite file than the daemon's app-group suite (which TARNWICK_CONTAINER_ROOT moves);
// --last prints only the newest event; --tsv separates the fields by tabs (time, category, host, address,
// port, process) for scripts.

#include "platform/defaults/DefaultsSuite.h"
#include "shared/AgentDefaults.h"
#include "shared/EventLog.h"
#include "shared/JsonCoding.h"

#include <cstdio>
#include <ctime>
#include <string>

using namespace tw;

namespace {

int usage() {
    std::fputs("usage: tarnwick-events [--suite FILE] [--last] [--tsv]\n", stderr);
    return 2;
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

} // namespace

int main(int argc, char** argv) {
    std::optional<std::string> suiteFile;
    bool last = false, tsv = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--suite" && i + 1 < argc)
            suiteFile = argv[++i];
        else if (a == "--last")
            last = true;
        else if (a == "--tsv")
            tsv = true;
        else
            return usage();
    }
    auto suite = suiteFile ? platform::DefaultsSuite::openFile(*suiteFile)
                           : platform::DefaultsSuite::open(AgentDefaults::kSuiteName, AgentDefaults::kSuiteName,
                                                           platform::ContainerRole::extension);
    if (!suite) {
        std::fprintf(stderr, "tarnwick-events: cannot open the suite\n");
        return 1;
    }
    auto text = suite->string("events_log");
    if (!text) return 0; // nothing recorded yet
    auto events = decodeJson<std::vector<EventLog>>(*text);
    if (!events) {
        std::fprintf(stderr, "tarnwick-events: the event log cannot be read: %s\n",
                     events.error().description().c_str());
        return 1;
    }
    std::size_t first = last && !events->empty() ? events->size() - 1 : 0;
    for (std::size_t i = first; i < events->size(); ++i) {
        const EventLog& e = (*events)[i];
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
    return 0;
}
