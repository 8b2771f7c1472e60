// The IPC layer on a private dbus-daemon: vetting of peers, calls both ways, errors, departures.

#include "platform/xpc/ProcessIdentity.h"
#include "platform/xpc/XPCListener.h"
#include "platform/xpc/XPCServiceConnection.h"
#include "tests/support/CallRecord.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/PrivateBus.h"

#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <unistd.h>

using namespace tw::platform;
using namespace std::chrono_literals;
using tw::testing::eventually;

namespace {

// The name the listener claims and the app connects to. Each test has its own bus, so it cannot
// clash with a daemon running on the machine.
constexpr const char* kService = "Q3VN8KT2XW.com.tarnwick.macos.agent.filter.TarnwickFilter";

/// The daemon's side: records what it is asked and answers at once.
class FakeAgent final : public AgentCommunication, public tw::testing::CallRecord {
public:
    // Like the other methods here, it records the call before replying, so a caller that has its
    // answer also finds the record.
    void registerClientWith(const std::string& id, std::function<void()> reply) override {
        add("registerClientWith " + id);
        reply();
    }
    void updateSharedDefaultsWith(PropertyDictionary defaults, DefaultsUpdateReply reply) override {
        {
            // The lock covers only the assignment and is released before the reply runs, so the
            // reply may call back into this object, for example lastDefaults(), without a
            // deadlock.
            std::lock_guard lock(m_mutex);
            m_lastDefaults = std::move(defaults);
        }
        add("updateSharedDefaultsWith");
        reply(true, {});
    }
    void updateGeoDefaults(std::function<void(std::optional<std::string>)> reply) override {
        add("updateGeoDefaults");
        reply(m_geoLog);
    }
    void agentState(std::function<void(std::string)> reply) override {
        add("agentState");
        if (m_dropReplies) return; // the reply function goes away unanswered
        reply(R"({"active":false})");
    }
    void reloadCloud(std::function<void()> reply) override {
        add("reloadCloud");
        reply();
    }
    void sharedDefaults(std::function<void(std::optional<PropertyDictionary>)> reply) override {
        add("sharedDefaults");
        // No suite is reported as nullopt, which the caller must receive as an error and not as an
        // empty dictionary.
        if (m_noSuite) return reply(std::nullopt);
        reply(lastDefaults());
    }

    // Takes the lock itself and returns a copy, so it must not be called with m_mutex held, and
    // the result stays valid when a later update replaces the dictionary.
    PropertyDictionary lastDefaults() {
        std::lock_guard lock(m_mutex);
        return m_lastDefaults;
    }
    // Not guarded by the mutex: a test sets it between calls, when no request is being served.
    std::optional<std::string> m_geoLog;
    std::atomic<bool> m_dropReplies{false};
    std::atomic<bool> m_noSuite{false};

private:
    std::mutex m_mutex;
    PropertyDictionary m_lastDefaults;
};

/// Vets peers as told and keeps what it saw.
class Vetting final : public XPCListenerDelegate {
public:
    explicit Vetting(std::shared_ptr<FakeAgent> agent) : m_agent(std::move(agent)) {}
    // The peer is stored before the verdict, so seen() also counts refused ones. An accepted peer
    // gets its exported object and invalidation handler before true is returned, so both are in
    // place when its first call is served.
    bool shouldAcceptNewConnection(const std::shared_ptr<XPCConnection>& connection) override {
        std::lock_guard lock(m_mutex);
        m_seen.push_back(connection);
        if (!m_accept) return false;
        connection->setExportedObject(m_agent);
        // The handler captures this, so the Vetting object has to outlive the connections that may
        // still call it.
        connection->setInvalidationHandler([this] { ++m_invalidated; });
        return true;
    }
    std::vector<std::shared_ptr<XPCConnection>> seen() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    std::atomic<bool> m_accept{true};
    std::atomic<int> m_invalidated{0};

private:
    std::shared_ptr<FakeAgent> m_agent;
    std::mutex m_mutex;
    // Shared ownership keeps a connection object usable after its peer has left, so a test can
    // still ask whether it is valid.
    std::vector<std::shared_ptr<XPCConnection>> m_seen;
};

/// The app's side: records the daemon's calls.
class FakeApp final : public ClientCommunication, public tw::testing::CallRecord {
public:
    // Only the address, domain and type go into the record. flow.at() throws when "remoteAddress"
    // is missing, so a test has to supply that key.
    void promptUserWithAboutFlow(const std::map<std::string, std::string>& flow, const std::string& domain,
                                 const std::string&, const std::string& type, const std::string&, double) override {
        add("prompt " + flow.at("remoteAddress") + " " + domain + " " + type);
    }
    void updateProtectionStatus(bool active) override { add(std::string("protection ") + (active ? "1" : "0")); }
    void updateRulesStatus(bool) override { add("rules"); }
    void updateEventLogDefaults(const std::string& log) override { add("events " + log); }
    void updateGeoDataDefaults(const std::string& log) override { add("geo " + log); }
    // Records the number of entries and not their content: two entries give "defaults 2".
    void sendDefaultsToClientWith(const PropertyDictionary& d) override { add("defaults " + std::to_string(d.size())); }
    void updateSettingsInClientWith(const PropertyDictionary&) override { add("settings"); }
};

class XPCTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        m_bus = tw::test::PrivateBus::start(&why);
        if (!m_bus) GTEST_SKIP() << why;
        m_agent = std::make_shared<FakeAgent>();
        m_vetting = std::make_unique<Vetting>(m_agent);
        m_listener = std::make_unique<XPCListener>(BusAddress::at(m_bus->address()), kService);
        // The delegate is set before resume(), because a peer can call as soon as the name is on
        // the bus and must then be vetted.
        m_listener->setDelegate(m_vetting.get());
        auto error = m_listener->resume();
        ASSERT_FALSE(error) << error->description();
    }
    // The app goes first and the listener second, while the bus, the delegate and the agent they
    // use still exist. After a skipped SetUp both pointers are null and the resets do nothing.
    void TearDown() override {
        m_app.reset();
        m_listener.reset();
    }

    // Creates the app's side on first use, so that a test can first change the delegate or remove
    // the listener. Later calls return the same connection until a test resets m_app.
    XPCServiceConnection& app() {
        if (!m_app) {
            m_fakeApp = std::make_shared<FakeApp>();
            m_app = std::make_unique<XPCServiceConnection>(BusAddress::at(m_bus->address()), kService);
            // Exported before resume(), so that the object is there once the connection can
            // receive calls.
            m_app->setExportedObject(m_fakeApp);
            auto error = m_app->resume();
            // An EXPECT, because a fatal assertion returns without a value and this function has
            // to return a reference.
            EXPECT_FALSE(error) << error->description();
        }
        return *m_app;
    }

    // Members are destroyed in reverse order, so the bus, declared first, outlasts everything
    // connected to it.
    std::unique_ptr<tw::test::PrivateBus> m_bus;
    std::shared_ptr<FakeAgent> m_agent;
    std::unique_ptr<Vetting> m_vetting;
    std::unique_ptr<XPCListener> m_listener;
    std::shared_ptr<FakeApp> m_fakeApp;
    std::unique_ptr<XPCServiceConnection> m_app;
};

} // namespace

TEST_F(XPCTest, VetsAPeerOnceByItsProcessAndServesItsCalls) {
    std::vector<XPCError> errors;
    // The checks below read the captured locals without waiting, so each reply or error has to be
    // delivered before its call returns.
    auto proxy = app().remoteObjectProxy([&](const XPCError& e) { errors.push_back(e); });

    bool registered = false;
    proxy->registerClientWith("com.tarnwick.macos.agent.client", [&] { registered = true; });
    std::string state;
    proxy->agentState([&](std::string s) { state = std::move(s); });
    // Starts with a text so that an answer of nullopt can be told from no answer at all.
    std::optional<std::string> geo = "unset";
    proxy->updateGeoDefaults([&](std::optional<std::string> g) { geo = std::move(g); });
    m_agent->m_geoLog = "[]";
    std::optional<std::string> geo2;
    proxy->updateGeoDefaults([&](std::optional<std::string> g) { geo2 = std::move(g); });
    bool updated = false;
    // The half second in the date shows that fractions survive the way to the daemon and, through
    // sharedDefaults, the way back.
    proxy->updateSharedDefaultsWith({{"lastUpdatedRules", Date{1733000000.5}}, {"k", "v"}},
                                    [&](bool u, const std::string&) { updated = u; });
    bool reloaded = false;
    proxy->reloadCloud([&] { reloaded = true; });
    std::optional<PropertyDictionary> suite;
    proxy->sharedDefaults([&](std::optional<PropertyDictionary> d) { suite = std::move(d); });

    EXPECT_TRUE(errors.empty()) << errors.front().description();
    ASSERT_TRUE(suite);
    EXPECT_EQ(*suite, m_agent->lastDefaults());
    // A daemon without a suite answers with an error, never with an empty suite.
    m_agent->m_noSuite = true;
    proxy->sharedDefaults([&](std::optional<PropertyDictionary> d) { suite = std::move(d); });
    // This is the first error of the test: the seven calls before it succeeded, and the missing
    // suite adds exactly one.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].name, xpc_errors::failed);
    errors.clear();
    EXPECT_TRUE(registered);
    EXPECT_EQ(state, R"({"active":false})");
    EXPECT_EQ(geo, std::nullopt);
    EXPECT_EQ(geo2, std::optional<std::string>("[]"));
    EXPECT_TRUE(updated);
    EXPECT_TRUE(reloaded);
    EXPECT_EQ(m_agent->lastDefaults().at("lastUpdatedRules"), PropertyValue(Date{1733000000.5}));

    auto seen = m_vetting->seen();
    // Eight calls were made by now, but the delegate was asked once: its verdict holds for the
    // peer's connection and not for a single call.
    ASSERT_EQ(seen.size(), 1u) << "one peer, vetted on its first call only";
    EXPECT_EQ(seen[0]->peerName(), app().uniqueName());
    // App and daemon both live in the test process, so the peer's process is this one.
    EXPECT_EQ(seen[0]->processIdentifier(), std::optional<pid_t>(::getpid()));
}

TEST_F(XPCTest, AfterTheBusRestartedTheListenerOwnsItsNameThereAgain) {
    bool registered = false;
    app().remoteObjectProxy({})->registerClientWith("before", [&] { registered = true; });
    ASSERT_TRUE(registered);

    std::string why;
    // A restart cuts off every connection, the listener's included, so the listener has to connect
    // and claim its name again without help from the test.
    ASSERT_TRUE(m_bus->restart(&why)) << why;
    // The old peer's connection ended with the bus; a new one reaches the daemon once it listens again.
    ASSERT_TRUE(eventually([&] { return m_vetting->m_invalidated.load() == 1; }, 30s))
        << "the lost peer's connection was not invalidated";
    // This connection belonged to the old bus and is of no more use; the attempts below make their
    // own.
    m_app.reset();
    ASSERT_TRUE(eventually(
        [&] {
            // Each attempt uses a fresh connection and asks for the address again. A failed
            // resume() or a call without an answer only means another try, until the 30 seconds
            // are over.
            XPCServiceConnection again(BusAddress::at(m_bus->address()), kService);
            if (again.resume()) return false;
            bool answered = false;
            again.remoteObjectProxy({})->registerClientWith("after", [&] { answered = true; });
            return answered;
        },
        30s))
        << "the listener did not own its name on the new bus";
    EXPECT_TRUE(m_listener->isListening());
}

TEST_F(XPCTest, ARefusedPeerIsDeniedOnEveryCall) {
    // Set before the first call, since that is when the peer is vetted.
    m_vetting->m_accept = false;
    std::vector<std::string> errors;
    auto proxy = app().remoteObjectProxy([&](const XPCError& e) { errors.push_back(e.name); });
    proxy->agentState([](std::string) { ADD_FAILURE() << "a refused peer got an answer"; });
    proxy->updateSharedDefaultsWith({{"k", "v"}},
                                    [](bool, const std::string&) { ADD_FAILURE() << "a refused peer got an answer"; });
    // One error for each of the two calls, while the delegate was asked only once: a refusal is
    // remembered just as an acceptance is.
    EXPECT_EQ(errors, (std::vector<std::string>{xpc_errors::accessDenied, xpc_errors::accessDenied}));
    EXPECT_TRUE(m_agent->calls().empty());
    EXPECT_EQ(m_vetting->seen().size(), 1u);
}

TEST_F(XPCTest, CallsTheAppBackAndReportsAnAppThatLeft) {
    // The listener learns of a peer only through a call, so this one is made just to get its
    // connection. Neither an error handler nor a reply function is needed for it.
    app().remoteObjectProxy(nullptr)->registerClientWith("x", nullptr);
    auto seen = m_vetting->seen();
    ASSERT_EQ(seen.size(), 1u);
    auto peer = seen[0];

    std::vector<XPCError> errors;
    auto toApp = peer->remoteObjectProxy([&](const XPCError& e) { errors.push_back(e); });
    // Calls to the app are checked right after they are made, so they too must have been served by
    // the time they return.
    toApp->updateProtectionStatus(true);
    toApp->promptUserWithAboutFlow({{"remoteAddress", "192.0.2.7"}, {"remotePort", "443"}}, "ads.example", "curl",
                                   "Advertising", "id-1", 1733000000.0);
    toApp->sendDefaultsToClientWith({{"a", 1}, {"b", Date{2}}});
    ASSERT_TRUE(errors.empty()) << errors.front().description();
    EXPECT_EQ(m_fakeApp->calls(),
              (std::vector<std::string>{"protection 1", "prompt 192.0.2.7 ads.example Advertising", "defaults 2"}));

    // The app leaves the bus: its connection is invalidated once, and later sends fail into the error handler.
    m_app.reset();
    // The bus reports the departure in its own time, hence the wait. The checks after it rely on
    // the connection being invalid already.
    ASSERT_TRUE(eventually([&] { return m_vetting->m_invalidated == 1; }));
    EXPECT_FALSE(peer->isValid());
    // The proxy was made while the app was there and stays usable: the send fails into the handler
    // with "disconnected" instead of throwing.
    toApp->updateProtectionStatus(false);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].name, xpc_errors::disconnected);
}

TEST_F(XPCTest, ASendToAnAppThatVanishedUnnoticedFailsIntoTheErrorHandler) {
    app().remoteObjectProxy(nullptr)->registerClientWith("x", nullptr);
    // at() throws if no peer was vetted, which fails the test instead of reading past the end.
    auto peer = m_vetting->seen().at(0);
    std::vector<std::string> errors;
    auto direct = peer->remoteObjectProxy([&](const XPCError& e) { errors.push_back(e.name); });
    // Unlike the test above, this one does not wait for the invalidation, so the send may run
    // before the daemon has noticed.
    m_app->invalidate();
    // Whether NameOwnerChanged or the send comes first, the send reports an error and never hangs.
    direct->updateRulesStatus(true);
    // Only the number of errors is checked, since the order of the two events is left open.
    ASSERT_EQ(errors.size(), 1u);
}

TEST_F(XPCTest, TheAppRefusesCallsFromAnyoneButTheDaemon) {
    // Called for its effect: it puts the app on the bus, so that there is a unique name to call.
    app();
    // A second connection has its own unique name, and by that the app must tell it from the
    // daemon, even though both belong to the same process.
    auto stranger = sdbus::createSessionBusConnectionWithAddress(m_bus->address());
    auto proxy = sdbus::createProxy(*stranger, app().uniqueName(), kClientObjectPath);
    try {
        // A blocking call: an error reply is thrown as sdbus::Error, so the next line is reached
        // only if the call was served.
        proxy->callMethod("updateProtectionStatus").onInterface(kClientInterfaceName).withArguments(true);
        ADD_FAILURE() << "a stranger's call was served";
    } catch (const sdbus::Error& e) {
        EXPECT_EQ(e.getName(), xpc_errors::accessDenied);
    }
    EXPECT_TRUE(m_fakeApp->calls().empty());
}

TEST_F(XPCTest, WrongArgumentsAreAnsweredWithAnErrorAndNeverServed) {
    auto caller = sdbus::createSessionBusConnectionWithAddress(m_bus->address());
    // A plain proxy is used because the typed one could not be made to send wrong arguments.
    auto proxy = sdbus::createProxy(*caller, kService, kAgentObjectPath);
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    // The cases fail at different points. The first and last have the wrong signature, a string
    // where a{sv} is due and an argument where none is. The middle one has the right signature and
    // is refused only when its value is decoded, since an object path is no settings value.
    const Case cases[] = {
        {"string for a dictionary",
         [&] {
             proxy->callMethod("updateSharedDefaultsWith")
                 .onInterface(kAgentInterfaceName)
                 .withArguments(std::string("x"));
         }},
        {"object path inside the dictionary",
         [&] {
             std::map<std::string, sdbus::Variant> bad{{"k", sdbus::Variant(sdbus::ObjectPath("/x"))}};
             proxy->callMethod("updateSharedDefaultsWith").onInterface(kAgentInterfaceName).withArguments(bad);
         }},
        {"argument to a method without any",
         [&] { proxy->callMethod("agentState").onInterface(kAgentInterfaceName).withArguments(std::int32_t{1}); }},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name << ": served";
        } catch (const sdbus::Error& e) {
            EXPECT_EQ(e.getName(), xpc_errors::invalidArgs) << c.name << ": " << e.getMessage();
        }
    }
    // Refused arguments must not reach the agent at all, not even as a recorded call.
    EXPECT_TRUE(m_agent->calls().empty());
}

TEST_F(XPCTest, AReplyDroppedUnansweredReachesTheCallerAsAnError) {
    m_agent->m_dropReplies = true;
    std::vector<std::string> errors;
    // The agent returns without calling its reply function. Once that function is destroyed no
    // answer can follow, so the caller must get an error instead of waiting on.
    app().remoteObjectProxy([&](const XPCError& e) { errors.push_back(e.name); })->agentState([](std::string) {
        ADD_FAILURE() << "no answer was given";
    });
    EXPECT_EQ(errors, std::vector<std::string>{xpc_errors::noReply});
}

TEST_F(XPCTest, ASecondListenerCannotTakeTheName) {
    XPCListener second(BusAddress::at(m_bus->address()), kService);
    // The fixture's listener already owns the name on this bus, so the claim fails and comes back
    // as an error. The attempt must leave the first owner listening.
    auto error = second.resume();
    ASSERT_TRUE(error);
    EXPECT_FALSE(second.isListening());
    EXPECT_TRUE(m_listener->isListening());
}

TEST_F(XPCTest, NoDaemonMeansEveryCallFails) {
    // Removed before app() is first used. The app's own resume() must still succeed, since it
    // needs the bus and not the daemon; only the call fails.
    m_listener.reset();
    std::vector<std::string> errors;
    app().remoteObjectProxy([&](const XPCError& e) { errors.push_back(e.name); })->agentState([](std::string) {});
    ASSERT_EQ(errors.size(), 1u);
    // This is the bus's own standard error for a name without an owner.
    EXPECT_EQ(errors[0], "org.freedesktop.DBus.Error.ServiceUnknown");
}

TEST_F(XPCTest, BusctlIntrospectionListsBothProtocols) {
    if (::access("/usr/bin/busctl", X_OK) != 0) GTEST_SKIP() << "busctl is not installed";
    // Runs busctl as a separate process against the private bus. The output is collected before
    // the exit status is checked, so a failure shows what busctl printed.
    auto introspect = [&](const std::string& name, const std::string& path) {
        auto busctl = tw::test::ChildProcess::start(
            {"/usr/bin/busctl", "--address=" + m_bus->address(), "introspect", "--no-pager", name, path});
        const std::string all = busctl->allOutput();
        EXPECT_EQ(busctl->wait(), 0) << all;
        return all;
    };
    const auto daemon = introspect(kService, kAgentObjectPath);
    EXPECT_NE(daemon.find(kAgentInterfaceName), std::string::npos) << daemon;
    // busctl prints members with a leading dot, so the dot ties each match to a member's own name.
    for (const char* method :
         {".registerClientWith", ".updateSharedDefaultsWith", ".updateGeoDefaults", ".agentState", ".reloadCloud"}) {
        EXPECT_NE(daemon.find(method), std::string::npos) << method;
    }
    // The app is asked by its unique name, the same one the daemon knows it by as a peer.
    const auto client = introspect(app().uniqueName(), kClientObjectPath);
    EXPECT_NE(client.find(kClientInterfaceName), std::string::npos) << client;
    for (const char* method :
         {".promptUserWithAboutFlow", ".updateProtectionStatus", ".updateRulesStatus", ".updateEventLogDefaults",
          ".updateGeoDataDefaults", ".sendDefaultsToClientWith", ".updateSettingsInClientWith"}) {
        EXPECT_NE(client.find(method), std::string::npos) << method;
    }
}

TEST(ProcessIdentity, TheExecutableFileNameNotTheThreadName) {
    // The expected name comes from the link to the running file, so the test holds whatever the
    // test program is called.
    auto self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    EXPECT_EQ(executableName(::getpid()), std::optional<std::string>(self));
    // Zero and negative numbers are not ids of a process that could be looked up, so they give no
    // name instead of an error.
    EXPECT_EQ(executableName(0), std::nullopt);
    EXPECT_EQ(executableName(-1), std::nullopt);
    // A process id that is not in use (the kernel's limit is below 2^22).
    EXPECT_EQ(executableName(4194304 + 17), std::nullopt);
}
