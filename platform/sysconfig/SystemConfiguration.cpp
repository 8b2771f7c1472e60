/*
 * Looks up the console user and the name to show for the computer. consoleUserName falls back to
 * the utmp records whenever logind gives no name, also when seat0 has no active session or the uid
 * has no passwd entry. localizedHostName has prettyHostnameFrom parse the machine-info text and
 * falls back to the host name. Missing data comes back as nothing or an empty string.
 */
#include "platform/sysconfig/SystemConfiguration.h"

#include <pwd.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace tw::platform {

namespace {

std::optional<std::string> userName(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
        return std::nullopt;
    return std::string(found->pw_name);
}

std::optional<std::string> consoleUserFromLogind() {
    if (sd_booted() <= 0) return std::nullopt;
    char* session = nullptr;
    uid_t uid = 0;
    int r = sd_seat_get_active("seat0", &session, &uid);
    // The library allocates the session name, which is not needed here. After a failure it is
    // still null, which free accepts.
    std::free(session);
    if (r < 0) return std::nullopt;
    return userName(uid);
}

// utmpxname/getutxent keep global state in the C library.
std::mutex g_utmpMutex;

std::optional<std::string> readUtmp(const char* file) {
    std::lock_guard lock(g_utmpMutex);
    if (file && utmpxname(file) != 0) return std::nullopt;
    setutxent();
    std::optional<std::string> display, console, first;
    // With logins alice on tty1, bob on :0 and carol on pts/0, bob is returned; without bob it is
    // alice, and carol only when she is alone.
    while (utmpx* entry = getutxent()) {
        if (entry->ut_type != USER_PROCESS) continue;
        // A name that fills the whole field has no terminator, hence strnlen.
        std::string user(entry->ut_user, strnlen(entry->ut_user, sizeof entry->ut_user));
        std::string line(entry->ut_line, strnlen(entry->ut_line, sizeof entry->ut_line));
        if (user.empty()) continue;
        if (!display && !line.empty() && line[0] == ':') display = user;
        if (!console && line.rfind("tty", 0) == 0) console = user;
        if (!first) first = user;
    }
    endutxent();
    if (file) utmpxname(_PATH_UTMPX); // back to the system's file for other readers
    if (display) return display;
    if (console) return console;
    return first;
}

} // namespace

std::optional<std::string> consoleUserFromUtmp(const std::filesystem::path& utmpFile) {
    return readUtmp(utmpFile.c_str());
}

std::optional<std::string> consoleUserName() {
    if (auto user = consoleUserFromLogind()) return user;
    return readUtmp(nullptr);
}

std::optional<std::string> prettyHostnameFrom(std::string_view text) {
    std::optional<std::string> result;
    // The braces matter: with parentheses this line would declare a function.
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        std::string_view rest(line);
        rest.remove_prefix(start);
        static constexpr std::string_view key = "PRETTY_HOSTNAME=";
        if (rest.rfind(key, 0) != 0) continue;
        rest.remove_prefix(key.size());
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r'))
            rest.remove_suffix(1);
        std::string value;
        if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
            char quote = rest.front();
            for (std::size_t i = 1; i < rest.size() && rest[i] != quote; ++i) {
                // The escaped character is taken as it is, so \" does not end the value. Between
                // single quotes a backslash stays an ordinary character.
                if (quote == '"' && rest[i] == '\\' && i + 1 < rest.size()) ++i;
                value += rest[i];
            }
        } else {
            for (std::size_t i = 0; i < rest.size(); ++i) {
                if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                value += rest[i];
            }
        }
        result = value; // the last assignment wins, as in a shell
    }
    // An empty last assignment therefore also cancels an earlier name.
    if (result && result->empty()) return std::nullopt;
    return result;
}

std::string localizedHostName(const std::filesystem::path& machineInfo) {
    std::ifstream in(machineInfo);
    if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        if (auto pretty = prettyHostnameFrom(text.str())) return *pretty;
    }
    // Zero-filled and passed one byte short, so the text is terminated in any case.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return {};
    return host;
}

} // namespace tw::platform
