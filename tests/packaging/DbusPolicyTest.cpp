// The packaged system bus policy, on a private bus with a system bus's default policy: root owns the daemon's
// name and calls the apps back; members of the group "tarnwick" may call the daemon, other users may not.
// The group exists only for the bus daemon, in a mount namespace of its own; apps run as the user nobody.

#include "platform/xpc/XPCListener.h"
#include "tests/support/Files.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestClient.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

using namespace tw::platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The listener and the busctl call in OnlyRootOwnsTheName ask for this same name, so their results
// differ by user alone.
constexpr const char* kService = "Q3VN8KT2XW.com.tarnwick.macos.agent.filter.TarnwickFilter";
// Passed to setpriv as the group id as well as the user id. It lies above the range freeGroupId
// searches, so an app's primary group is never m_gid.
constexpr uid_t kNobody = 65534;

// Plays two parts: the delegate that takes in each new connection, and the object whose methods
// that connection then exposes. All calls are answered at once with fixed values; only agentState
// is counted.
class Agent final : public AgentCommunication, public XPCListenerDelegate {
public:
    void registerClientWith(const std::string&, std::function<void()> reply) override { reply(); }
    void updateSharedDefaultsWith(PropertyDictionary, DefaultsUpdateReply reply) override { reply(true, {}); }
    void updateGeoDefaults(std::function<void(std::optional<std::string>)> reply) override { reply(std::nullopt); }
    void agentState(std::function<void(std::string)> reply) override {
        // Counted before the reply goes out, so a test that has seen the client receive the reply
        // also sees the new count.
        ++served;
        reply(R"({"active":true})");
    }
    void reloadCloud(std::function<void()> reply) override { reply(); }

    bool shouldAcceptNewConnection(const std::shared_ptr<XPCConnection>& connection) override {
        connection->setExportedObject(self);
        std::lock_guard lock(mutex);
        last = connection;
        return true;
    }
    /// The connection accepted last (accepted on the bus thread).
    std::shared_ptr<XPCConnection> lastConnection() {
        std::lock_guard lock(mutex);
        return last;
    }
    // Weak, because a shared pointer to itself would keep the agent alive for ever. SetUp fills it
    // before resume(), since connections can arrive from then on.
    std::weak_ptr<Agent> self;
    std::mutex mutex;
    std::shared_ptr<XPCConnection> last;
    std::atomic<int> served{0};
};

/// A group id that /etc/group does not use.
gid_t freeGroupId() {
    // Tries 64990 down to 60001 and takes the first id without a group entry. The 0 returned when
    // none is free is root's own group, so SetUp treats it as a failure.
    for (gid_t gid = 64990; gid > 60000; --gid) {
        if (::getgrgid(gid) == nullptr) return gid;
    }
    return 0;
}

class DbusPolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test runs apps as another user";
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed (package util-linux)";
        m_gid = freeGroupId();
        ASSERT_NE(m_gid, 0u);
        tw::test::PrivateBus::Options options;
        options.config = tw::test::sourceDirectory() / "tests/data/dbus/system-policy.conf";
        // With 64990 free, the line reads "tarnwick:x:64990:". The member list stays empty; app()
        // puts a process in the group by giving setpriv the same number.
        options.extraGroupLine = "tarnwick:x:" + std::to_string(m_gid) + ":";
        options.openToAllUsers = true;
        std::string why;
        m_bus = tw::test::PrivateBus::start(options, &why);
        if (!m_bus) GTEST_SKIP() << why;

        // The apps' programs must be reachable by the user nobody.
        fs::permissions(m_dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);

        m_agent = std::make_shared<Agent>();
        m_agent->self = m_agent;
        m_listener = std::make_unique<XPCListener>(BusAddress::at(m_bus->address()), kService);
        // The listener gets a plain pointer, so m_agent must outlive m_listener. TearDown resets
        // the listener first, and the order of the members gives the same result on destruction.
        m_listener->setDelegate(m_agent.get());
        auto error = m_listener->resume();
        ASSERT_FALSE(error) << "root may own the name: " << error->description();
    }
    void TearDown() override { m_listener.reset(); }

    // Starts a client as nobody, with m_gid as its one supplementary group or with none. Without
    // --clear-groups the outsider could carry root's supplementary groups. Both kinds must get as
    // far as "connected ", so a later refusal concerns the call itself and not the connection to
    // the bus.
    std::unique_ptr<tw::test::ChildProcess> app(bool inGroup) {
        std::vector<std::string> launcher{"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
                                          "--regid=" + std::to_string(kNobody)};
        launcher.push_back(inGroup ? "--groups=" + std::to_string(m_gid) : "--clear-groups");
        auto child = tw::test::startTestClient(m_dir.path(), "TarnwickHelper", m_bus->address(), launcher);
        EXPECT_TRUE(child);
        child->send("connect");
        EXPECT_TRUE(child->waitFor("connected "));
        return child;
    }

    gid_t m_gid = 0;
    tw::test::TempDir m_dir{"tw-policy"};
    std::unique_ptr<tw::test::PrivateBus> m_bus;
    std::shared_ptr<Agent> m_agent;
    std::unique_ptr<XPCListener> m_listener;
};

} // namespace

TEST_F(DbusPolicyTest, GroupMembersCallTheDaemonAndRootCallsThemBack) {
    auto member = app(true);
    member->send("agentState");
    EXPECT_TRUE(member->waitFor("reply agentState {\"active\":true}"));
    // The reply has already come back, so the connection was accepted and stored before this reads
    // it.
    const auto connection = m_agent->lastConnection();
    ASSERT_TRUE(connection);
    EXPECT_EQ(m_agent->served, 1);

    std::vector<std::string> errors;
    connection->remoteObjectProxy([&](const XPCError& e) { errors.push_back(e.description()); })
        ->updateProtectionStatus(true);
    // The streamed errors.front() is evaluated only when the check fails, so an empty vector is
    // never read.
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_TRUE(member->waitFor("call updateProtectionStatus [true]"));
}

TEST_F(DbusPolicyTest, OtherUsersAreStoppedByTheBus) {
    auto stranger = app(false);
    stranger->send("agentState");
    auto error = stranger->waitFor("error agentState ");
    ASSERT_TRUE(error);
    // A search backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the rest of the message free.
    EXPECT_EQ(error->rfind("org.freedesktop.DBus.Error.AccessDenied", 0), 0u) << *error;
    EXPECT_EQ(m_agent->served, 0) << "the call never reached the daemon";
}

TEST_F(DbusPolicyTest, OnlyRootOwnsTheName) {
    m_listener.reset(); // free the name
    // The request comes from a group member, who may call the daemon, to show that this right does
    // not include owning the name. "su" gives the argument types: the name as a string, then the
    // flags as an unsigned number, here 0.
    auto busctl = tw::test::ChildProcess::start(
        {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
         "--groups=" + std::to_string(m_gid), "/usr/bin/busctl", "--address=" + m_bus->address(), "call",
         "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName", "su", kService, "0"});
    ASSERT_TRUE(busctl);
    const auto output = busctl->allOutput();
    EXPECT_NE(busctl->wait(), 0) << "a group member must not own the daemon's name: " << output;

    // Root then takes the same name on the same bus, which rules out a broken bus or an occupied
    // name as the cause of the refusal above.
    XPCListener root(BusAddress::at(m_bus->address()), kService);
    EXPECT_FALSE(root.resume());
}
