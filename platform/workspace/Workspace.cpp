/*
 * Finds a session's running programs, starts programs from bundles, and writes desktop entries for
 * login items. A lookup first asks the bus who owns the bundle identifier as a name, and scans the
 * process directory only when that yields no one. Blocking lookups and launches can be queued on
 * one work queue, where their completions run too. A launch forks twice and learns over pipes the
 * new process id and whether exec failed. Login items share none of that state: they work from the
 * environment and the app bundle, and replace the entry through a temporary file.
 */
#include "platform/workspace/Workspace.h"

#include "platform/bundle/Bundle.h"
#include "platform/xpc/BusConnection.h"

#include <sdbus-c++/sdbus-c++.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tw::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
// Applies to each call separately, so the two calls of one owner lookup can take 10 seconds
// together.
constexpr auto kBusCallTimeout = std::chrono::seconds(5);

std::optional<std::string> environmentSessionBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An empty variable counts as unset, so callers see one form of "no address".
    if (!address || !*address) return std::nullopt;
    return std::string(address);
}

/// The value of `name` in a process's environment block (NUL-separated), if it is set.
std::optional<std::string> environmentValue(const std::string& block, const std::string& name) {
    // The "=" is part of the match, so a longer variable name that merely starts with `name` is
    // not taken for it.
    const std::string prefix = name + "=";
    for (std::size_t at = 0; at < block.size();) {
        std::size_t end = block.find('\0', at);
        if (end == std::string::npos) end = block.size();
        // With the block "A=1\0B=22\0" and the name "B", the second entry starts at 4 and ends at
        // 8; the prefix takes 2 characters, which leaves "22" from position 6.
        if (block.compare(at, prefix.size(), prefix) == 0)
            return block.substr(at + prefix.size(), end - at - prefix.size());
        at = end + 1;
    }
    return std::nullopt;
}

} // namespace

Workspace::Workspace(fs::path procRoot, std::optional<std::string> sessionBus)
    : m_procRoot(std::move(procRoot)), m_sessionBus(sessionBus ? std::move(sessionBus) : environmentSessionBus()) {}

Workspace& Workspace::shared() {
    // Allocated once and never deleted, so work still queued at process exit does not meet a
    // destroyed workspace.
    static Workspace* workspace = new Workspace();
    return *workspace;
}

std::vector<RunningApplication> Workspace::runningApplications(const std::string& bundleIdentifier) const {
    // An owner ends the search: further processes of the same bundle are then not listed.
    if (auto owner = nameOwner(bundleIdentifier)) return {std::move(*owner)};
    return sessionProcesses(bundleIdentifier);
}

void Workspace::runningApplications(const std::string& bundleIdentifier, RunningCompletion completion) {
    // The task holds a plain `this`, so the workspace must outlive the lookup; the identifier is
    // copied because the caller's string may be gone by then.
    m_launcher.async([this, bundleIdentifier, completion = std::move(completion)] {
        auto running = runningApplications(bundleIdentifier);
        if (completion) completion(std::move(running));
    });
}

std::optional<RunningApplication> Workspace::nameOwner(const std::string& bundleIdentifier) const {
    std::uint32_t pid = 0;
    try {
        // Without a known address the library picks its own default session bus. The connection is
        // private to this lookup and closes on return.
        auto connection = m_sessionBus ? connectToBusAt(*m_sessionBus) : sdbus::createSessionBusConnection();
        auto bus = sdbus::createProxy(*connection, kBusName, kBusPath);
        std::string owner;
        bus->callMethod("GetNameOwner")
            .onInterface(kBusName)
            .withTimeout(kBusCallTimeout)
            .withArguments(bundleIdentifier)
            .storeResultsTo(owner);
        // Asks about the owner's unique name from the first reply, not the bundle identifier, so
        // the process id belongs to the connection just found even if the name changes hands in
        // between.
        bus->callMethod("GetConnectionUnixProcessID")
            .onInterface(kBusName)
            .withTimeout(kBusCallTimeout)
            .withArguments(owner)
            .storeResultsTo(pid);
    } catch (const sdbus::Error&) {
        // Nobody owns the name, the owner left meanwhile, or there is no session bus: the processes decide.
        return std::nullopt;
    }
    RunningApplication app{static_cast<pid_t>(pid), bundleIdentifier, {}, {}};
    std::error_code ec;
    // If the link cannot be read, the program is still reported as running, with both paths left
    // empty; the process id from the bus is enough.
    app.executableURL = fs::read_symlink(m_procRoot / std::to_string(pid) / "exe", ec);
    if (!ec) app.bundleURL = Bundle::containing(app.executableURL).bundlePath();
    return app;
}

std::vector<RunningApplication> Workspace::sessionProcesses(const std::string& bundleIdentifier) const {
    std::vector<RunningApplication> found;
    std::error_code ec;
    const uid_t me = ::getuid();
    // Processes come and go during the scan, so a failure on a single entry skips that entry,
    // while an error of the iteration itself ends the loop and keeps what was found so far.
    for (fs::directory_iterator it(m_procRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Process directories are named by their number alone; the other entries are passed over.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != me) continue;
        std::error_code linkError;
        const fs::path exe = fs::read_symlink(it->path() / "exe", linkError);
        if (linkError || exe.empty()) continue;
        // The cheaper owner and link checks come before the bundle is looked up from the
        // executable's path.
        const Bundle bundle = Bundle::containing(exe);
        if (bundle.bundleIdentifier() != bundleIdentifier) continue;
        std::ifstream in(it->path() / "environ", std::ios::binary);
        if (!in.is_open()) continue;
        const std::string environment{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // Both sides are optionals: when this workspace has no session bus address, only processes
        // without the variable match.
        if (environmentValue(environment, "DBUS_SESSION_BUS_ADDRESS") != m_sessionBus) continue;
        found.push_back({static_cast<pid_t>(std::atol(name.c_str())), bundleIdentifier, bundle.bundlePath(), exe});
    }
    return found;
}

namespace {

/// The started program, or the errno of why it did not start.
struct Spawned {
    pid_t pid = -1;
    int error = 0;
};

/// Starts `program` as the grandchild of a short-lived child that starts a new session, so the program belongs to
/// no one once the child is gone.
Spawned spawnDetached(const std::string& program) {
    int status[2]; // the grandchild's exec error; closed on a successful exec
    int pidPipe[2];
    if (::pipe2(status, O_CLOEXEC) != 0) return {-1, errno};
    if (::pipe2(pidPipe, O_CLOEXEC) != 0) {
        // Saved before the closes, which may overwrite errno.
        const int e = errno;
        ::close(status[0]);
        ::close(status[1]);
        return {-1, e};
    }
    const pid_t child = ::fork();
    if (child < 0) {
        const int e = errno;
        for (int fd : {status[0], status[1], pidPipe[0], pidPipe[1]})
            ::close(fd);
        return {-1, e};
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::setsid();
        // The second fork lets the middle process exit at once, so the caller can reap it without
        // waiting for the program itself.
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            // A blocked signal mask survives exec, so the one inherited from the calling thread is
            // cleared for the new program.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
            ::execv(program.c_str(), argv);
            // Reached only when exec failed, since a successful one does not return.
            const int e = errno;
            [[maybe_unused]] auto n = ::write(status[1], &e, sizeof e);
            ::_exit(127);
        }
        // A failed fork sends -1 through the same pipe, which the parent reads as "no program".
        [[maybe_unused]] auto n = ::write(pidPipe[1], &grandchild, sizeof grandchild);
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    ::close(status[1]);
    ::close(pidPipe[1]);
    ::waitpid(child, nullptr, 0);
    // The parent closed its write ends first; otherwise the reads could never see end of file. The
    // id is already in the pipe, because the child wrote it before exiting.
    pid_t grandchild = -1;
    if (::read(pidPipe[0], &grandchild, sizeof grandchild) != sizeof grandchild) grandchild = -1;
    ::close(pidPipe[0]);
    int execError = 0;
    // Blocks until exec settles: success closes the last write end and gives 0 bytes, failure
    // delivers a whole errno.
    const ssize_t n = ::read(status[0], &execError, sizeof execError);
    ::close(status[0]);
    // The errno of the second fork is not passed back, so EAGAIN stands for it.
    if (grandchild < 0) return {-1, EAGAIN};
    if (n == sizeof execError) return {-1, execError};
    return {grandchild, 0};
}

} // namespace

void Workspace::openApplication(const fs::path& bundlePath, OpenCompletion completion) {
    // Captures copies and not `this`; the bundle is read on the queue as well, so the caller does
    // not wait for the disk.
    m_launcher.async([bundlePath, completion = std::move(completion)] {
        auto bundle = Bundle::atPath(bundlePath);
        if (!bundle) {
            if (completion) completion(std::nullopt, "There is no application at " + bundlePath.string());
            return;
        }
        const fs::path program = bundle->executablePath();
        const Spawned started = spawnDetached(program.string());
        if (started.error != 0) {
            if (completion) {
                completion(std::nullopt, program.string() + " could not be started: " + std::strerror(started.error));
            }
            return;
        }
        // At this point exec has succeeded, but the program may not own its bus name yet.
        RunningApplication app{started.pid, bundle->bundleIdentifier().value_or(""), bundlePath, program};
        if (completion) completion(app, std::nullopt);
    });
}

// ---------------------------------------------------------------------------------------------------------

LoginItem::LoginItem(std::string identifier, fs::path appBundle)
    : m_identifier(std::move(identifier)), m_appBundle(std::move(appBundle)) {}

fs::path LoginItem::autostartDirectory() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative value is ignored and the home directory is used instead.
    if (config && *config == '/') return fs::path(config) / "autostart";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / ".config" / "autostart";
}

fs::path LoginItem::desktopEntryPath() const {
    return autostartDirectory() / (m_identifier + ".desktop");
}

std::string LoginItem::quoteExec(const std::string& program) {
    // Inside double quotes the characters " ` $ \ take a backslash; the key's value is then a string, where a
    // backslash is written twice. A % is doubled.
    std::string out = "\"";
    // For example, /opt/a$b becomes "/opt/a\\$b" and /opt/50% becomes "/opt/50%%", quotes
    // included; a single backslash becomes four.
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$') {
            out += "\\\\";
            out += c;
        } else if (c == '\\') {
            out += "\\\\\\\\";
        } else if (c == '%') {
            out += "%%";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::optional<std::string> LoginItem::registerItem() const {
    auto app = Bundle::atPath(m_appBundle);
    if (!app) return "There is no application at " + m_appBundle.string();
    std::optional<Bundle> item;
    // Entries that are no bundle are skipped, and the first one with the identifier wins. Nothing
    // is written until it is found.
    for (const auto& entry : app->contentsOf("Contents/Library/LoginItems").entries) {
        auto bundle = Bundle::atPath(entry);
        if (bundle && bundle->bundleIdentifier() == m_identifier) {
            item = std::move(bundle);
            break;
        }
    }
    if (!item) return "The application has no login item " + m_identifier;
    const fs::path file = desktopEntryPath();
    std::error_code ec;
    // The error is not checked here: without the directory the stream cannot open, and the flush
    // below reports it.
    fs::create_directories(file.parent_path(), ec);
    const std::string name = item->stringForInfoKey("CFBundleName").value_or(m_identifier);
    fs::path temporary = file;
    // Stays in the same directory, so the rename does not cross file systems and readers see
    // either the old entry or the complete new one.
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "[Desktop Entry]\nType=Application\nName=" << name
            << "\nExec=" << quoteExec(item->executablePath().string())
            << "\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
        if (!out.flush()) return file.string() + " could not be written";
    }
    fs::rename(temporary, file, ec);
    if (ec) return file.string() + " could not be written: " + ec.message();
    return std::nullopt;
}

} // namespace tw::platform
