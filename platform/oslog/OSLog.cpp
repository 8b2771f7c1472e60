/*
 * Formats log messages and writes them to the systemd journal or to stderr, then shows them to
 * in-process observers. compose builds the text from a printf-like format, and Logger::write
 * filters by level, picks the destination anew for each message and calls the observers last.
 * g_mutex guards the observer table, the token counter and the default subsystem, while the level,
 * the stderr switch and the current default logger are atomics that can be read without it.
 */
#include "platform/oslog/OSLog.h"

#include <systemd/sd-journal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

namespace tw::oslog {
namespace {

std::mutex g_mutex;
std::string g_defaultSubsystem = "com.tarnwick";
std::map<int, Observer> g_observers;
int g_nextToken = 1;
std::atomic<int> g_forceStderr{-1}; // -1: unset, read the environment once
std::atomic<int> g_minimumLevel{static_cast<int>(Level::debug)};

bool journalSocketExists() {
    struct stat st {};
    return ::stat("/run/systemd/journal/socket", &st) == 0;
}

const char* levelName(Level level) {
    switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::notice: return "default";
    case Level::error: return "error";
    case Level::fault: return "fault";
    }
    return "default";
}

} // namespace

std::string Arg::formatReal(double v) {
    char buf[64];
    // Six significant digits are kept: 3.14159265 becomes 3.14159 and 1000000 becomes 1e+06.
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Arguments are already text, so the conversion letter only marks a place and does not affect the
// formatting: "%{public}@: %ld%%" with "disk" and "7" gives "disk: 7%". Surplus arguments are
// ignored.
std::string compose(std::string_view format, const std::vector<Arg>& args) {
    std::string out;
    out.reserve(format.size() + 32);
    std::size_t next = 0;
    auto takeArg = [&]() -> std::string {
        if (next < args.size()) return args[next++].text;
        return "(missing)";
    };
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%' || i + 1 >= format.size()) {
            out.push_back(c);
            continue;
        }
        std::size_t j = i + 1;
        if (format[j] == '%') {
            out.push_back('%');
            i = j;
            continue;
        }
        // Optional "{public}", "{private}", "{bool}" annotation.
        if (format[j] == '{') {
            std::size_t close = format.find('}', j);
            if (close == std::string_view::npos) {
                out.push_back(c);
                continue;
            }
            // May now equal the format's size, which is why the code below tests j before each
            // access.
            j = close + 1;
        }
        // Length modifiers, then the conversion character.
        while (j < format.size() && (format[j] == 'l' || format[j] == 'h' || format[j] == 'z' || format[j] == 'q'))
            ++j;
        if (j < format.size() && std::string_view("@sdiufgxc").find(format[j]) != std::string_view::npos) {
            out += takeArg();
            i = j;
        } else {
            // Only the percent sign is written and i stays put, so the rest follows as plain text:
            // "%.2f" comes out unchanged and uses up no argument.
            out.push_back(c);
        }
    }
    return out;
}

int priorityOf(Level level) {
    switch (level) {
    case Level::debug: return LOG_DEBUG;
    case Level::info: return LOG_INFO;
    case Level::notice: return LOG_NOTICE;
    case Level::error: return LOG_ERR;
    case Level::fault: return LOG_CRIT;
    }
    return LOG_NOTICE;
}

void forceStderr(bool on) { g_forceStderr.store(on ? 1 : 0); }

bool stderrForced() {
    int forced = g_forceStderr.load();
    // The environment is read only while the value is unset; a later forceStderr still overrides
    // it. A variable that is missing, empty or "0" means no.
    if (forced < 0) {
        const char* env = std::getenv("TARNWICK_LOG_STDERR");
        forced = (env && *env && std::string_view(env) != "0") ? 1 : 0;
        g_forceStderr.store(forced);
    }
    return forced == 1;
}

Destination destination() {
    // Text sent to stderr carries no SUBSYSTEM field, so readProcessLog does not find it.
    if (stderrForced() || !journalSocketExists()) return Destination::stderr_;
    return Destination::journal;
}

void setMinimumLevel(Level level) { g_minimumLevel.store(static_cast<int>(level)); }

Level minimumLevel() { return static_cast<Level>(g_minimumLevel.load()); }

bool Logger::enabled(Level level) const { return static_cast<int>(level) >= g_minimumLevel.load(); }

void Logger::write(Level level, const std::string& message) const {
    if (!enabled(level)) return;
    // readProcessLog matches SUBSYSTEM and reads CATEGORY and MESSAGE, so these names must stay
    // the same on both sides.
    if (destination() == Destination::journal) {
        // The message travels as an argument of a fixed format, never as a format itself.
        sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", priorityOf(level), "SUBSYSTEM=%s",
                        m_subsystem.c_str(), "CATEGORY=%s", m_category.c_str(), "TW_LEVEL=%s", levelName(level),
                        nullptr);
    } else {
        auto now = std::chrono::system_clock::now();
        std::time_t t = std::chrono::system_clock::to_time_t(now);
        // The remainder is the part below a second: 1700000000123 ms gives 123, and a remainder of
        // 7 is printed as .007.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        std::tm tm {};
        localtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
        std::fprintf(stderr, "%s.%03lld [%s] [%s%s%s] %s\n", stamp, static_cast<long long>(ms), levelName(level),
                     m_subsystem.c_str(), m_category.empty() ? "" : ":", m_category.c_str(), message.c_str());
    }
    // Copied so that observers run without g_mutex and can add or remove observers. One removed
    // after the copy may still get this entry.
    std::vector<Observer> observers;
    {
        std::lock_guard lock(g_mutex);
        if (g_observers.empty()) return;
        for (auto& [token, o] : g_observers) observers.push_back(o);
    }
    Entry entry{level, m_subsystem, m_category, message};
    for (auto& o : observers) o(entry);
}

namespace {
// Replaced loggers are kept alive: a caller may still hold a reference to the previous one.
std::atomic<Logger*> g_defaultLogger{nullptr};
} // namespace

const Logger& defaultLog() {
    Logger* logger = g_defaultLogger.load();
    if (logger) return *logger;
    std::lock_guard lock(g_mutex);
    // Loaded again under the lock, because another thread may have set a logger since the first
    // look, and a second one would replace it.
    logger = g_defaultLogger.load();
    if (!logger) {
        logger = new Logger(g_defaultSubsystem, "");
        g_defaultLogger.store(logger);
    }
    return *logger;
}

void setDefaultSubsystem(const std::string& subsystem) {
    std::lock_guard lock(g_mutex);
    g_defaultSubsystem = subsystem;
    // References handed out earlier keep logging under the old subsystem; the next call of
    // defaultLog returns the new logger.
    g_defaultLogger.store(new Logger(subsystem, ""));
}

int addObserver(Observer observer) {
    std::lock_guard lock(g_mutex);
    int token = g_nextToken++;
    g_observers[token] = std::move(observer);
    return token;
}

void removeObserver(int token) {
    std::lock_guard lock(g_mutex);
    g_observers.erase(token);
}

} // namespace tw::oslog
