/*
 * Builds a throwaway environment in which the app's control objects talk to the real filter
 * extension over private buses, and records what both sides do. The constructor works in
 * dependency order: group id, bus configuration, network namespace, system bus, session bus,
 * environment variables, service file, then the platform objects that use them. The first failed
 * step leaves its reason in m_error and ends construction, so ok() has to be checked before the
 * buses or platform() are used. An extension can be started by the bus or directly, but both ways
 * run it in the same namespace, which is how stopExtension finds it. AppLines and HelperWatch
 * collect log entries and notifications through callbacks into mutex-guarded state that each
 * callback co-owns.
 */
#include "tests/Tarnwick/control/ControlScene.h"

#include "platform/netext/Command.h"
#include "shared/SharedDefaults.h"
#include "tests/support/Files.h"
#include "tests/support/TiedChild.h"

#include <sdbus-c++/sdbus-c++.h>

#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace tw::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAppGroup = "Q3VN8KT2XW.com.tarnwick.macos.agent";
constexpr const char* kExtensionGroup = "Q3VN8KT2XW.com.tarnwick.macos.agent.filter";

// Tries 64990 down to 60001 and takes the first id without a group entry, so the bus's "tarnwick"
// group does not share an id with a group of the machine. The result is 0 if every id in that
// range is taken.
gid_t freeGroupId() {
    for (gid_t gid = 64990; gid > 60000; --gid) {
        if (::getgrgid(gid) == nullptr) return gid;
    }
    return 0;
}

/// The environment the extension gets, as "NAME=value" words.
std::vector<std::string> extensionEnvironment(const ControlScene& scene) {
    // Both start methods join these words into a shell command with plain spaces and no quoting,
    // so the scene's paths must not contain blanks or shell characters.
    return {"TARNWICK_BUS_ADDRESS=" + scene.systemBus(),
            "TARNWICK_CONTAINER_ROOT=" + (scene.directory() / "containers").string(),
            "TARNWICK_CONFIG=" + (scene.directory() / "no-installation.conf").string(), "TARNWICK_LOG_STDERR=1"};
}

// Signal 0 delivers nothing and only tests that the process exists. An exited child that has not
// been waited for still counts as alive, which stopExtension has to allow for.
bool processAlive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

} // namespace

// Gives the first obstacle found, starting with the namespace check, and nullopt when there is
// none. The constructor runs the same check, so a scene built without asking first ends with this
// text in error().
std::optional<std::string> ControlScene::unavailableReason() {
    if (auto why = testing::networkNamespaceUnavailable()) return why;
    for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/setpriv", "/usr/bin/unshare"}) {
        if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed (tools/install-deps installs it)";
    }
    return std::nullopt;
}

ControlScene::ControlScene(const fs::path& appBundle) : m_appBundle(appBundle) {
    if (auto why = unavailableReason()) {
        m_error = *why;
        return;
    }
    m_gid = freeGroupId();
    // The bus config: a system bus's default policy, the packaged policy and the service directory.
    fs::create_directories(m_dir.path() / "services");
    const fs::path policy =
        sourceDirectory() / "packaging/dbus/Q3VN8KT2XW.com.tarnwick.macos.agent.filter.TarnwickFilter.conf";
    // The copy of this configuration goes to the temporary directory, where the relative include
    // would no longer lead to the packaged policy, so it is swapped for an absolute path. The
    // search needs the include text to match exactly; a change of spacing in the data file is
    // enough to end construction here.
    std::string config = readFile(sourceDirectory() / "tests/data/dbus/system-policy.conf");
    const std::string include =
        "<include>../../../packaging/dbus/Q3VN8KT2XW.com.tarnwick.macos.agent.filter.TarnwickFilter.conf</include>";
    auto at = config.find(include);
    if (at == std::string::npos) {
        m_error = "tests/data/dbus/system-policy.conf no longer includes the packaged policy";
        return;
    }
    config.replace(at, include.size(),
                   "<include>" + policy.string() + "</include>\n  <servicedir>" + (m_dir.path() / "services").string() +
                       "</servicedir>");
    m_dir.write("system-bus.conf", config);

    // The namespace first: the bus daemon runs in a mount namespace of its own (for the group), which must
    // already see the namespace's file to start the extension in it.
    m_netns = std::make_unique<testing::Netns>("twapp");
    if (!m_netns->ok()) {
        m_error = m_netns->error();
        return;
    }
    PrivateBus::Options options;
    options.config = m_dir.path() / "system-bus.conf";
    // A line in group file format: name, password field, id, members. With id 64990 it reads
    // "tarnwick:x:64990:", a group with no listed members.
    options.extraGroupLine = "tarnwick:x:" + std::to_string(m_gid) + ":";
    options.openToAllUsers = true;
    std::string why;
    m_system = PrivateBus::start(options, &why);
    if (!m_system) {
        m_error = "no private system bus: " + why;
        return;
    }
    m_session = PrivateBus::start(&why);
    if (!m_session) {
        m_error = "no private session bus: " + why;
        return;
    }
    // Programs reachable by other users (the approval probe runs as nobody).
    fs::permissions(m_dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    // These settings apply to the whole test process and stay after the scene is gone; a later
    // scene overwrites them. They are made before the platform objects below, so that anything
    // there that reads the environment finds this scene.
    setenv("TARNWICK_CONTAINER_ROOT", (m_dir.path() / "containers").c_str(), 1);
    setenv("TARNWICK_BUS_ADDRESS", systemBus().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", sessionBus().c_str(), 1);
    // Needs the namespace's name and a running system bus, so it cannot move further up. If the
    // bus does not list the service in time, m_error is set but construction still goes on.
    writeServiceFile();

    auto bundle = platform::Bundle::atPath(m_appBundle);
    if (!bundle) {
        m_error = "no app tree at " + m_appBundle.string();
        return;
    }
    const auto bus = platform::BusAddress::at(systemBus());
    m_filterManager = std::make_unique<platform::FilterManager>(bus, kMachServiceName);
    m_systemExtensions = std::make_unique<platform::SystemExtensionManager>(bus, *bundle);
    m_center = std::make_unique<platform::DistributedNotificationCenter>(sessionBus());
    m_notifications = std::make_unique<platform::UserNotificationCenter>(sessionBus());
    // The platform receives raw pointers to the four objects created above. The scene keeps
    // ownership, which is why the destructor drops m_platform before them.
    m_platform = std::make_unique<app::AppPlatform>(app::AppPlatform{*bundle});
    m_platform->groupDefaults = platform::DefaultsSuite::open(kAppGroup, kAppGroup, platform::ContainerRole::app);
    m_platform->standardDefaults =
        platform::DefaultsSuite::open("com.tarnwick.macos.agent", kAppGroup, platform::ContainerRole::app);
    m_platform->bus = bus;
    m_platform->filterManager = m_filterManager.get();
    m_platform->systemExtensions = m_systemExtensions.get();
    m_platform->distributedCenter = m_center.get();
    m_platform->userNotifications = m_notifications.get();
}

ControlScene::~ControlScene() {
    // The objects that talk to the buses first, then the extension, then the buses.
    m_platform.reset();
    m_systemExtensions.reset();
    m_filterManager.reset();
    m_center.reset();
    m_notifications.reset();
    // The namespace is null if construction ended early, and stopExtension needs its name. The
    // extension has to be stopped while the namespace still exists, because its processes are
    // looked up through it.
    if (m_netns) stopExtension();
    m_netns.reset();
    m_session.reset();
    m_system.reset();
}

fs::path ControlScene::extensionBundle() const {
    return m_appBundle / "Contents/Library/SystemExtensions/com.tarnwick.macos.agent.filter.systemextension";
}

// Writes a service whose Exec line is a single shell command: enter the namespace, set the
// environment through env, run the program and append its output to extension.log. The command
// sits inside double quotes in that line, so no part of it may contain one.
void ControlScene::writeServiceFile(const fs::path& program) {
    const fs::path exe =
        program.empty() ? extensionBundle() / "Contents/MacOS/com.tarnwick.macos.agent.filter" : program;
    // The bus starts the extension as its own child; it stays tied to this test all the same.
    std::string command = "exec " + tiedCommandPrefix() + " ip netns exec " + m_netns->name() + " /usr/bin/env";
    for (const auto& variable : extensionEnvironment(*this))
        command += " " + variable;
    command += " " + exe.string() + " >>" + (m_dir.path() / "extension.log").string() + " 2>&1";
    // The file name and the Name entry both come from kMachServiceName; removeServiceFile builds
    // the same file name to find it again.
    m_dir.write(std::string("services/") + kMachServiceName + ".service",
                std::string("[D-BUS Service]\nName=") + kMachServiceName + "\nExec=/bin/sh -c \"" + command + "\"\n");
    waitForActivatable(true);
}

// The error code keeps a file that is already gone from throwing. The wait still runs and returns
// at once if the bus does not list the name.
void ControlScene::removeServiceFile() {
    std::error_code ec;
    fs::remove(m_dir.path() / "services" / (std::string(kMachServiceName) + ".service"), ec);
    waitForActivatable(false);
}

// Asks over a new connection each time. Any bus error counts as not listed.
bool ControlScene::activatable() const {
    try {
        auto connection = sdbus::createSessionBusConnectionWithAddress(systemBus());
        auto proxy = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        std::vector<std::string> names;
        proxy->callMethod("ListActivatableNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
        return std::find(names.begin(), names.end(), kMachServiceName) != names.end();
    } catch (const sdbus::Error&) {
        return false;
    }
}

void ControlScene::waitForActivatable(bool listed) {
    // The bus notices its service directory changing by itself a moment later; it is asked to read its
    // configuration again as well, in case a change fell between its reads (a start-up wait: generous).
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (activatable() != listed) {
        try {
            auto connection = sdbus::createSessionBusConnectionWithAddress(systemBus());
            auto proxy = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
            proxy->callMethod("ReloadConfig").onInterface("org.freedesktop.DBus");
        } catch (const sdbus::Error&) {
        }
        // The deadline is tested after a look at the list and a reload request, so at least one
        // attempt is made. An earlier error is kept rather than replaced, and a timeout after
        // construction also turns ok() false.
        if (std::chrono::steady_clock::now() >= deadline) {
            if (m_error.empty()) m_error = "the bus did not read its service directory again";
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
}

bool ControlScene::startExtension() {
    try {
        auto connection = sdbus::createSessionBusConnectionWithAddress(systemBus());
        auto proxy = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        std::uint32_t started = 0;
        // The reply tells a new start from an extension that was already running; both count as
        // success, so the value is not looked at. An unknown name, a failed start or no answer
        // within 30 seconds arrives as an sdbus error and gives false.
        proxy->callMethod("StartServiceByName")
            .onInterface("org.freedesktop.DBus")
            .withTimeout(30s)
            .withArguments(std::string(kMachServiceName), std::uint32_t(0))
            .storeResultsTo(started);
        return true;
    } catch (const sdbus::Error&) {
        return false;
    }
}

void ControlScene::startExtensionDirectly(const fs::path& program) {
    // The shell takes its whole script as one argument, so everything below is appended to
    // argv[2]. Because each step replaces the one before through exec, the child's pid ends up
    // being the extension's own pid, and stopExtension compares against it.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec ip netns exec " + m_netns->name() + " /usr/bin/env"};
    for (const auto& variable : extensionEnvironment(*this))
        argv[2] += " " + variable;
    argv[2] += " " + program.string() + " >>" + (m_dir.path() / "extension.log").string() + " 2>&1";
    m_direct = ChildProcess::start(argv);
}

// Finds the processes by namespace rather than by bus name, so it also catches an extension that
// never claimed the name. Calling it with nothing running is harmless: the list is empty.
void ControlScene::stopExtension() {
    std::string output;
    auto r = platform::runCommand({"ip", "netns", "pids", m_netns->name()});
    std::vector<pid_t> pids;
    std::istringstream words(r.output);
    // The command prints one pid per line, so "412\n437\n" gives 412 and 437. Reading ends at the
    // first word that is not a number.
    for (long pid = 0; words >> pid;)
        pids.push_back(static_cast<pid_t>(pid));
    // All are signalled before any is waited for, so they shut down side by side and share one 15
    // second limit.
    for (pid_t pid : pids)
        ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    for (pid_t pid : pids) {
        while (processAlive(pid) && std::chrono::steady_clock::now() < deadline) {
            // A directly started extension is this process's own child and would look alive
            // forever once it exits, until it is waited for. Waiting here collects it instead of
            // polling until the deadline.
            if (m_direct && m_direct->pid() == pid) {
                m_direct->wait(15s);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        // Once the shared deadline has passed, the remaining pids skip the loop above and are
        // killed here if they still exist.
        if (processAlive(pid)) ::kill(pid, SIGKILL);
    }
    // The direct child may be missing from the pid list, for instance because it had already
    // exited, so it is waited for and released here in any case.
    if (m_direct) {
        m_direct->wait(5s);
        m_direct.reset();
    }
}

// Asks the bus who owns the name, so it works for either way of starting. A directly started
// program shows up only once it has claimed the name; no owner is reported as an error and becomes
// nullopt.
std::optional<pid_t> ControlScene::extensionPid() const {
    try {
        auto connection = sdbus::createSessionBusConnectionWithAddress(systemBus());
        auto proxy = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        std::uint32_t pid = 0;
        proxy->callMethod("GetConnectionUnixProcessID")
            .onInterface("org.freedesktop.DBus")
            .withArguments(std::string(kMachServiceName))
            .storeResultsTo(pid);
        return static_cast<pid_t>(pid);
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
}

fs::path ControlScene::filterConfigurationPath() const {
    // The "containers" part must match TARNWICK_CONTAINER_ROOT as given to the extension,
    // otherwise tests would read and write a different file from the one it uses.
    return m_dir.path() / "containers/extension" / kExtensionGroup / "FilterConfiguration.json";
}

void ControlScene::writeFilterConfiguration(const std::string& json) {
    writeFile(filterConfigurationPath(), json);
}

std::string ControlScene::filterConfiguration() const {
    return readFile(filterConfigurationPath());
}

std::string ControlScene::extensionLog() const {
    return readFile(m_dir.path() / "extension.log");
}

// Looks at the log before the clock, so text already present succeeds even with a zero timeout.
// Each start appends to the same log, so a line from an earlier run of the extension matches too.
bool ControlScene::waitForExtensionLog(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (extensionLog().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------

struct AppLines::State {
    mutable std::mutex mutex;
    std::vector<oslog::Entry> entries;
};

AppLines::AppLines() : m_state(std::make_shared<State>()) {
    oslog::forceStderr(true);
    // The callback holds its own reference to the state, so an entry delivered while this object
    // is being destroyed still has somewhere to go.
    m_token = oslog::addObserver([state = m_state](const oslog::Entry& e) {
        // Entries of other categories are dropped here and never show up in any query.
        if (e.category != "default") return;
        std::lock_guard lock(state->mutex);
        state->entries.push_back(e);
    });
}

AppLines::~AppLines() {
    oslog::removeObserver(m_token);
}

// Returns a copy made under the lock, which lets count and startingWith walk it without holding
// the mutex. The mutex is not recursive, so this must not be called with it held.
std::vector<std::string> AppLines::all() const {
    std::lock_guard lock(m_state->mutex);
    std::vector<std::string> out;
    for (const auto& e : m_state->entries)
        out.push_back(e.message);
    return out;
}

bool AppLines::contains(const std::string& line) const {
    return count(line) > 0;
}

// Counts whole-line matches only: with "a", "ab" and "a" recorded, count("a") is 2.
int AppLines::count(const std::string& line) const {
    int n = 0;
    for (const auto& l : all())
        n += l == line;
    return n;
}

std::vector<std::string> AppLines::startingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    // Searching backwards from position 0 can only match at the very start of the line. An empty
    // prefix therefore selects every line.
    for (const auto& l : all())
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

std::optional<oslog::Level> AppLines::levelOf(const std::string& line) const {
    std::lock_guard lock(m_state->mutex);
    for (const auto& e : m_state->entries)
        if (e.message == line) return e.level;
    return std::nullopt;
}

void AppLines::clear() {
    std::lock_guard lock(m_state->mutex);
    m_state->entries.clear();
}

// ---------------------------------------------------------------------------------------------------------

struct HelperWatch::State {
    mutable std::mutex mutex;
    std::vector<std::string> received;
};

HelperWatch::HelperWatch(const std::string& sessionBus)
    : m_state(std::make_shared<State>()),
      m_center(std::make_unique<platform::DistributedNotificationCenter>(sessionBus)) {
    // Only notifications posted after this registration are seen. One without an object is stored
    // as "(none)", so the number of entries still equals the number of notifications.
    m_center->addObserver("TarnwickHelper",
                          [state = m_state](const std::string&, const std::optional<std::string>& object) {
                              std::lock_guard lock(state->mutex);
                              state->received.push_back(object.value_or("(none)"));
                          });
}

std::vector<std::string> HelperWatch::received() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->received;
}

} // namespace tw::test
