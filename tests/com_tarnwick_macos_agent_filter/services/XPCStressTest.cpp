// The IPC layer under churn, against the daemon's real endpoint (AgentXPC with its suite, lists, event service and
// filter manager) on a private dbus-daemon:
//   - clients in this process that connect, call and leave, many of them in the middle of their calls;
//   - copies of the test client filed as the desktop app and the tray helper, killed (SIGKILL) while the daemon
//     calls them and they call the daemon;
//   - an app connection (and the app's filter manager) that keeps calling while the daemon's endpoint stops, starts,
//     replaces its listener and loses its bus.
// Each part ends by checking that the daemon and the app still talk, and prints what it did.
//
// Every part runs 3 seconds in the test suite. TARNWICK_STRESS_SECONDS=<seconds> makes each run that long (the soak
// runs it longer); --gtest_filter picks parts. No verdict depends on speed: a call that never ends fails the run
// after a generous deadline.

#include "com_tarnwick_macos_agent_filter/services/AgentXPC.h"
#include "platform/filtermanager/FilterManager.h"
#include "platform/filtermanager/FilterManagerService.h"
#include "platform/oslog/OSLog.h"
#include "platform/xpc/XPCServiceConnection.h"
#include "tests/support/Eventually.h"
#include "tests/support/MemoryFilterConfiguration.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestClient.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <thread>

using namespace tw;
using namespace std::chrono_literals;
using platform::PropertyDictionary;
using platform::XPCError;
using platform::XPCServiceConnection;
using tw::testing::eventually;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kService = AgentXPC::machServiceName;
/// A call, a start or a stop that takes longer than this is stuck, on the busiest machine.
constexpr auto kStuck = 60s;

std::chrono::milliseconds stressDuration() {
    if (const char* text = std::getenv("TARNWICK_STRESS_SECONDS")) {
        char* end = nullptr;
        const double seconds = std::strtod(text, &end);
        if (end != text && seconds > 0) return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
        std::fprintf(stderr, "TARNWICK_STRESS_SECONDS=%s is not a number of seconds; running 3 s\n", text);
    }
    return 3s;
}

/// The app's side of a connection: takes the daemon's calls and counts them.
class AppSide final : public platform::ClientCommunication {
public:
    explicit AppSide(std::atomic<long>& received) : m_received(received) {}
    void promptUserWithAboutFlow(const std::map<std::string, std::string>&, const std::string&, const std::string&,
                                 const std::string&, const std::string&, double) override {
        ++m_received;
    }
    void updateProtectionStatus(bool) override { ++m_received; }
    void updateRulesStatus(bool) override { ++m_received; }
    void updateEventLogDefaults(const std::string&) override { ++m_received; }
    void updateGeoDataDefaults(const std::string&) override { ++m_received; }
    void sendDefaultsToClientWith(const PropertyDictionary&) override { ++m_received; }
    void updateSettingsInClientWith(const PropertyDictionary&) override { ++m_received; }

private:
    std::atomic<long>& m_received;
};

/// What the calls of a part came to.
struct Calls {
    std::atomic<long> answered{0};
    std::atomic<long> failed{0};
};

/// One of the daemon's operations, picked by `which`; counts the answer or the failure. The name of the error, if
/// the call failed.
std::optional<std::string> callOnce(XPCServiceConnection& connection, unsigned which, Calls& calls) {
    std::optional<std::string> error;
    auto proxy = connection.remoteObjectProxy([&](const XPCError& e) { error = e.name; });
    bool answered = false;
    switch (which % 6) {
    case 0:
        proxy->registerClientWith(AgentXPC::clientIdentifier, [&] { answered = true; });
        break;
    case 1:
        proxy->agentState([&](std::string) { answered = true; });
        break;
    case 2:
        proxy->updateSharedDefaultsWith({{"appSettings", "[]"}, {"BlackListPrefs", "[]"}, {"round", double(which)}},
                                        [&](bool, const std::string&) { answered = true; });
        break;
    case 3:
        proxy->updateGeoDefaults([&](std::optional<std::string>) { answered = true; });
        break;
    case 4:
        proxy->sharedDefaults([&](std::optional<PropertyDictionary>) { answered = true; });
        break;
    default:
        proxy->reloadCloud([&] { answered = true; });
        break;
    }
    ++(answered ? calls.answered : calls.failed);
    return answered ? std::nullopt : std::optional<std::string>(error.value_or("no answer"));
}

/// Counts threads that are done, so that a stuck one is named instead of hanging the run.
class Finish {
public:
    void done() {
        std::lock_guard lock(m_mutex);
        ++m_done;
        m_changed.notify_all();
    }
    /// Waits for `count` threads until `deadline`. A thread stuck past it cannot be joined: the run ends at once
    /// with the reason, rather than hanging until the test's timeout.
    void await(int count, Clock::time_point deadline, const char* what) {
        std::unique_lock lock(m_mutex);
        if (m_changed.wait_until(lock, deadline, [&] { return m_done >= count; })) return;
        std::fprintf(stderr, "xpc stress: %s (%d of %d threads still busy)\n", what, count - m_done, count);
        std::fflush(nullptr);
        std::abort();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_done = 0;
};

class XPCStressTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        m_bus = tw::test::PrivateBus::start(&why);
        if (!m_bus) GTEST_SKIP() << why;
        std::filesystem::create_directories(m_dir.path() / "bin");
        m_group = platform::DefaultsSuite::openFile(m_dir.path() / "group.json");
        m_standard = platform::DefaultsSuite::openFile(m_dir.path() / "standard.json");
        ASSERT_TRUE(m_group && m_standard);
        ASSERT_TRUE(m_group->set(AgentXPC::eventsLogKey, R"([{"id":"a","threatType":2,"timestamp":1733000000}])"));
        m_filterManager =
            std::make_shared<platform::FilterManagerService>(std::make_shared<test::MemoryFilterConfiguration>(
                platform::FilterManagerState{true, true, true, true, "Tarnwick"}));
        // The expected failures (calls to apps that died, peers that left) would flood the output: only faults are
        // written while the stress runs.
        m_level = oslog::minimumLevel();
        oslog::setMinimumLevel(oslog::Level::fault);
        m_until = Clock::now() + stressDuration();
    }
    void TearDown() override { oslog::setMinimumLevel(m_level); }

    /// A new endpoint over the same files, listening.
    std::shared_ptr<AgentXPC> startEndpoint() {
        AgentXPC::Parts parts;
        parts.bus = busAddress();
        parts.groupDefaults = m_group;
        parts.standardDefaults = m_standard;
        parts.events = std::make_shared<EventService>(m_group);
        parts.allowRules = std::make_shared<AgentAllowDenyBase>(m_group, "WhiteListPrefs", std::vector<std::string>{},
                                                                std::vector<std::string>{}, std::vector<std::string>{});
        parts.denyRules = std::make_shared<AgentAllowDenyBase>(m_group, "BlackListPrefs", std::vector<std::string>{},
                                                               std::vector<std::string>{}, std::vector<std::string>{});
        parts.settings = std::make_shared<AgentDefaults>(m_group);
        parts.hooks.loadGeoDataString = [] { return std::optional<std::string>(R"([{"id":"B"}])"); };
        parts.hooks.rulesInitialized = [] { return true; };
        parts.hooks.startCloudReload = [] {};
        parts.objects.push_back(
            [service = m_filterManager](sdbus::IConnection& connection) { return service->exportOn(connection); });
        auto xpc = AgentXPC::create(std::move(parts));
        xpc->startListener();
        return xpc;
    }

    platform::BusAddress busAddress() const { return platform::BusAddress::at(m_bus->address()); }
    bool running() const { return Clock::now() < m_until; }
    static double seconds() { return static_cast<double>(stressDuration().count()) / 1000.0; }

    /// The daemon calling its apps (only those filed as the app or the helper hear it) until told to stop.
    std::thread startSender(std::shared_ptr<AgentXPC> xpc, std::atomic<bool>& stop, Finish& finish) {
        return std::thread([xpc, &stop, &finish] {
            for (long i = 0; !stop; ++i) {
                xpc->promptUser({{"remoteAddress", "192.0.2.9"}, {"remotePort", "443"}}, "ads.example", "curl",
                                "Advertising", "id-" + std::to_string(i), 1733000000.0);
                xpc->updateRulesStatus(i % 2 == 0);
                if (i % 16 == 0) xpc->updateProtectionStatus(i % 32 == 0); // the test client logs each
                if (i % 8 == 0) xpc->sendDefaultsToClient();               // on this thread, as the cloud sync does
                if (i % 64 == 0) xpc->drain();                             // the queue keeps pace with the apps
                std::this_thread::sleep_for(1ms);
            }
            finish.done();
        });
    }

    /// A new client in this process, connected; none when it could not connect.
    std::shared_ptr<XPCServiceConnection> connectClient(std::atomic<long>& received) {
        auto connection = std::make_shared<XPCServiceConnection>(busAddress(), kService);
        connection->setExportedObject(std::make_shared<AppSide>(received));
        if (connection->resume()) return nullptr;
        return connection;
    }

    /// The daemon answers a new client.
    void expectServing(const char* after) {
        std::atomic<long> received{0};
        Calls calls;
        EXPECT_TRUE(eventually(
            [&] {
                auto connection = connectClient(received);
                return connection && !callOnce(*connection, 1, calls);
            },
            kStuck))
            << "the daemon no longer answers after " << after;
    }

    std::unique_ptr<tw::test::PrivateBus> m_bus;
    tw::test::TempDir m_dir{"tw-xpc-stress"};
    std::shared_ptr<platform::DefaultsSuite> m_group, m_standard;
    std::shared_ptr<platform::FilterManagerService> m_filterManager;
    oslog::Level m_level = oslog::Level::debug;
    Clock::time_point m_until;
};

} // namespace

TEST_F(XPCStressTest, ClientsLeavingInTheMiddleOfTheirCallsLeaveTheDaemonServing) {
    auto xpc = startEndpoint();
    ASSERT_TRUE(xpc->isListening());
    constexpr int kClients = 6;
    std::atomic<long> connections{0}, received{0};
    Calls calls;
    Finish finish;
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
        threads.emplace_back([&, t] {
            std::minstd_rand random(static_cast<unsigned>(t) + 1);
            for (unsigned round = 0; running(); ++round) {
                auto connection = connectClient(received);
                if (!connection) {
                    ++calls.failed;
                    continue;
                }
                ++connections;
                switch (round % 4) {
                case 0: // calls, then leaves
                    for (unsigned i = 0; i < 4; ++i)
                        callOnce(*connection, random(), calls);
                    connection->invalidate();
                    break;
                case 1: { // torn down while another thread's calls are in flight
                    std::thread caller([&, connection, seed = random()] {
                        // Until the first call that the teardown cut off (or refused).
                        for (unsigned i = seed; !callOnce(*connection, i, calls); ++i) {
                        }
                    });
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
                    connection->invalidate();
                    caller.join();
                    break;
                }
                case 2: { // the last reference goes with the calls of another thread
                    std::thread caller([connection = std::move(connection), &calls, seed = random()]() mutable {
                        for (unsigned i = 0; i < 3; ++i)
                            callOnce(*connection, seed + i, calls);
                        connection.reset();
                    });
                    caller.join();
                    break;
                }
                default: // two pushes at once, then gone without a word
                    std::thread other([&, connection] { callOnce(*connection, 2, calls); });
                    callOnce(*connection, 2, calls);
                    other.join();
                    connection.reset();
                    break;
                }
            }
            finish.done();
        });
    }
    std::atomic<bool> stop{false};
    auto sender = startSender(xpc, stop, finish);
    finish.await(kClients, m_until + kStuck, "a client's call or departure never ended");
    stop = true;
    finish.await(kClients + 1, Clock::now() + kStuck, "the daemon's calls to its apps never ended");
    for (auto& thread : threads)
        thread.join();
    sender.join();

    std::printf("xpc stress, clients leaving (%.1f s): %ld connections, %ld calls answered, %ld refused or cut off\n",
                seconds(), connections.load(), calls.answered.load(), calls.failed.load());
    EXPECT_GT(calls.answered.load(), 0);
    expectServing("clients left in the middle of their calls");
    xpc->shutdown();
}

TEST_F(XPCStressTest, AppsKilledInTheMiddleOfCallsLeaveTheDaemonServing) {
    auto xpc = startEndpoint();
    ASSERT_TRUE(xpc->isListening());
    std::atomic<bool> stop{false};
    Finish finish;
    auto sender = startSender(xpc, stop, finish);
    std::minstd_rand random(7);
    long killed = 0, heard = 0;
    const std::string push = R"(push {"appSettings":"[]","WhiteListPrefs":"[]"})";
    for (unsigned round = 0; running(); ++round) {
        const bool helper = round % 3 == 2;
        auto app =
            tw::test::startTestClient(m_dir.path() / "bin", helper ? "TarnwickHelper" : "Tarnwick", m_bus->address());
        ASSERT_TRUE(app) << "cannot start the test client";
        app->send("connect");
        ASSERT_TRUE(app->waitFor("connected ", kStuck)) << "the test client did not connect";
        // What the app asks while the daemon calls it; it dies at some point of that.
        app->send(std::string("register ") + (helper ? AgentXPC::helperIdentifier : AgentXPC::clientIdentifier));
        app->send(push);
        app->send("agentState");
        app->send("geo");
        app->send(push);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        app->signal(SIGKILL);
        app->wait(kStuck);
        ++killed;
        heard += static_cast<long>(app->linesStartingWith("call ").size());
    }
    stop = true;
    finish.await(1, Clock::now() + kStuck, "the daemon's calls to its apps never ended");
    sender.join();
    xpc->drain();
    std::printf("xpc stress, apps killed (%.1f s): %ld apps killed mid-call, %ld daemon calls reached them first\n",
                seconds(), killed, heard);

    // The killed apps are forgotten; a new one is filed, answered and called.
    auto app = tw::test::startTestClient(m_dir.path() / "bin", "Tarnwick", m_bus->address());
    ASSERT_TRUE(app);
    app->send("connect");
    ASSERT_TRUE(app->waitFor("connected ", kStuck));
    app->send("agentState");
    EXPECT_TRUE(app->waitFor("reply agentState ", kStuck)) << "the daemon no longer answers an app";
    ASSERT_TRUE(eventually([&] { return xpc->connectedClients().size() == 1; }, kStuck))
        << "killed apps are still filed: " << xpc->connectedClients().size() << " entries";
    xpc->updateRulesStatus(true);
    EXPECT_TRUE(app->waitFor("call updateRulesStatus [true]", kStuck)) << "the daemon no longer calls the app";
    xpc->shutdown();
}

TEST_F(XPCStressTest, AnAppConnectionOutlivesADaemonThatComesAndGoes) {
    constexpr int kCallers = 3;
    std::atomic<long> received{0}, replaced{0}, loads{0}, loadsFailed{0};
    Calls calls;
    Finish finish;
    std::vector<std::thread> threads;
    // The app's callers keep their connection while the daemon is away (its calls fail and it waits for the daemon's
    // return); a connection whose bus went away is replaced, as the app does once the filter manager announces the
    // daemon again.
    for (int t = 0; t < kCallers; ++t) {
        threads.emplace_back([&, t] {
            std::minstd_rand random(static_cast<unsigned>(t) + 11);
            std::shared_ptr<XPCServiceConnection> connection;
            while (running()) {
                if (!connection) {
                    connection = connectClient(received);
                    if (!connection) {
                        std::this_thread::sleep_for(10ms); // the bus is restarting
                        continue;
                    }
                    ++replaced;
                }
                auto error = callOnce(*connection, random(), calls);
                if (error && *error != "org.freedesktop.DBus.Error.ServiceUnknown") connection.reset();
                if (error) std::this_thread::sleep_for(1ms);
            }
            finish.done();
        });
    }
    // The app's filter manager asks for the configuration meanwhile (served on the daemon's connection too).
    auto manager = std::make_unique<platform::FilterManager>(busAddress(), kService);
    threads.emplace_back([&] {
        while (running()) {
            auto done = std::make_shared<std::promise<bool>>();
            manager->loadFromPreferences([done](auto error) { done->set_value(!error); });
            auto answer = done->get_future();
            if (answer.wait_for(kStuck) != std::future_status::ready) {
                std::fprintf(stderr, "xpc stress: a configuration load never ended\n");
                std::abort();
            }
            ++(answer.get() ? loads : loadsFailed);
            std::this_thread::sleep_for(2ms);
        }
        finish.done();
    });

    // The daemon: its endpoint serves a moment, then stops, or replaces its listener, or loses its bus.
    std::minstd_rand random(3);
    long cycles = 0, busRestarts = 0;
    auto lastRestart = Clock::now();
    while (running()) {
        auto xpc = startEndpoint();
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 40));
        if (cycles % 3 == 1) {
            xpc->restartListener();
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 40));
        } else if (cycles % 3 == 2 && Clock::now() - lastRestart > 1500ms) {
            std::string why;
            ASSERT_TRUE(m_bus->restart(&why)) << why;
            lastRestart = Clock::now();
            ++busRestarts;
        }
        xpc->shutdown();
        xpc.reset();
        ++cycles;
    }
    finish.await(kCallers + 1, m_until + kStuck, "an app's call never ended while the daemon came and went");
    for (auto& thread : threads)
        thread.join();
    std::printf("xpc stress, daemon coming and going (%.1f s): %ld daemon starts, %ld bus restarts, %ld app "
                "connections, %ld calls answered, %ld failed while the daemon was away, %ld configuration loads (%ld "
                "failed)\n",
                seconds(), cycles, busRestarts, replaced.load(), calls.answered.load(), calls.failed.load(),
                loads.load(), loadsFailed.load());

    // Back for good: the app reaches it, and so does its filter manager.
    auto xpc = startEndpoint();
    ASSERT_TRUE(eventually([&] { return xpc->isListening(); }, kStuck)) << "the daemon did not listen again";
    expectServing("the daemon came back");
    auto loaded = std::make_shared<std::promise<bool>>();
    manager->loadFromPreferences([loaded](auto error) { loaded->set_value(!error); });
    auto answer = loaded->get_future();
    ASSERT_EQ(answer.wait_for(kStuck), std::future_status::ready) << "the configuration load never ended";
    EXPECT_TRUE(answer.get()) << "the app's filter manager does not reach the daemon that came back";
    manager.reset();
    xpc->shutdown();
}
