#pragma once

// The system log. Every program logs through a Logger naming its subsystem and category; entries go to
// the systemd journal (with SUBSYSTEM and CATEGORY fields and a priority from the level) or, when no
// journal socket exists, to stderr.
//
// Messages are built from a format literal with markers of our own ("%{public}@", "%{public}s",
// "%{bool}d", "%@", "%s", "%d", "%ld", "%f") that are replaced by the arguments in order. The format is
// always a string literal: text that comes from outside (host names, messages of peers) is only ever an
// argument, never a format.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tw::oslog {

enum class Level { debug, info, notice, error, fault };

/// A format that can only be made from a string literal (or another constant expression).
class FormatString {
public:
    template <std::size_t N>
    consteval FormatString(const char (&text)[N]) : m_text(text, N - 1) {}
    std::string_view text() const { return m_text; }

private:
    std::string_view m_text;
};

/// One argument of a log message, already turned into text.
struct Arg {
    enum class Kind { text, boolean, number };
    Kind kind = Kind::text;
    std::string text;

    Arg(std::string_view s) : text(s) {}
    Arg(const std::string& s) : text(s) {}
    Arg(const char* s) : text(s ? s : "(null)") {}
    Arg(bool b) : kind(Kind::boolean), text(b ? "1" : "0") {}
    template <typename T>
        requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
    Arg(T v) : kind(Kind::number), text(formatNumber(v)) {}

private:
    template <typename T>
    static std::string formatNumber(T v) {
        if constexpr (std::is_floating_point_v<T>) {
            return formatReal(static_cast<double>(v));
        } else if constexpr (std::is_signed_v<T>) {
            return std::to_string(static_cast<long long>(v));
        } else {
            return std::to_string(static_cast<unsigned long long>(v));
        }
    }
    static std::string formatReal(double v);
};

/// Replaces the markers of `format` by `args` in order. A marker without an argument stays as "(missing)";
/// surplus arguments are ignored. "%%" is a literal percent sign.
std::string compose(std::string_view format, const std::vector<Arg>& args);

/// One log entry as it was written.
struct Entry {
    Level level;
    std::string subsystem;
    std::string category;
    std::string message;
};

/// Where entries go. `stderr` when forced, or when the journal socket is missing.
enum class Destination { journal, stderr_ };

class Logger {
public:
    Logger(std::string subsystem, std::string category) : m_subsystem(std::move(subsystem)), m_category(std::move(category)) {}

    const std::string& subsystem() const { return m_subsystem; }
    const std::string& category() const { return m_category; }

    template <typename... Args>
    void log(Level level, FormatString format, const Args&... args) const {
        if (!enabled(level)) return;
        write(level, compose(format.text(), std::vector<Arg>{Arg(args)...}));
    }
    template <typename... Args>
    void debug(FormatString f, const Args&... a) const { log(Level::debug, f, a...); }
    template <typename... Args>
    void info(FormatString f, const Args&... a) const { log(Level::info, f, a...); }
    template <typename... Args>
    void notice(FormatString f, const Args&... a) const { log(Level::notice, f, a...); }
    template <typename... Args>
    void error(FormatString f, const Args&... a) const { log(Level::error, f, a...); }
    template <typename... Args>
    void fault(FormatString f, const Args&... a) const { log(Level::fault, f, a...); }

    /// Writes an already composed message.
    void write(Level level, const std::string& message) const;

    /// Whether entries of the level are written (see setMinimumLevel); lets a caller skip building a costly
    /// message that would not be written.
    bool enabled(Level level) const;

private:
    std::string m_subsystem;
    std::string m_category;
};

/// The process's default log (no category of its own), used by the extension and the shared model.
/// Its subsystem is the program's identifier, set once at start with setDefaultSubsystem.
const Logger& defaultLog();
void setDefaultSubsystem(const std::string& subsystem);

/// Short-hand for the default log.
template <typename... Args>
void log(Level level, FormatString format, const Args&... args) {
    defaultLog().log(level, format, args...);
}

/// Entries below this level are not written (nor seen by observers). Every level is written until a program
/// sets it: a daemon leaves its debug lines out unless asked for them.
void setMinimumLevel(Level level);
Level minimumLevel();

/// Forces stderr (the demo and tests use it) or goes back to the automatic choice.
void forceStderr(bool on);
/// Whether stderr is forced (by forceStderr or TARNWICK_LOG_STDERR) rather than chosen for want of a journal.
bool stderrForced();
Destination destination();

/// Observers see every entry written in this process (tests read log lines back through them).
using Observer = std::function<void(const Entry&)>;
int addObserver(Observer observer);
void removeObserver(int token);

/// The journal priority of a level.
int priorityOf(Level level);

} // namespace tw::oslog
