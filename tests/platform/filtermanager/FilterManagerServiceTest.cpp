// The extension's filter-manager object on a private bus: an answer that is ready only after its bus went away.

#include "platform/filtermanager/FilterManagerService.h"
#include "platform/xpc/BusConnection.h"
#include "platform/xpc/BusLink.h"
#include "tests/support/PrivateBus.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <future>

using namespace std::chrono_literals;
using namespace tw;

namespace {

/// A configuration whose loading waits until the test lets it go.
class GatedConfiguration final : public platform::FilterManagerBackend {
public:
    Expected<platform::FilterManagerState, std::string> load() override {
        if (!m_entered.exchange(true)) {
            m_inside.set_value();
            if (m_release.wait_for(20s) != std::future_status::ready) return unexpected(std::string("never released"));
        }
        return platform::FilterManagerState{true, true, true, false, "Tarnwick"};
    }
    std::optional<std::string> save(const platform::FilterManagerState&) override { return std::nullopt; }
    std::optional<std::string> remove() override { return std::nullopt; }

    bool waitInside() { return m_insideFuture.wait_for(10s) == std::future_status::ready; }
    void release() { m_letGo.set_value(); }

private:
    std::atomic<bool> m_entered{false};
    std::promise<void> m_inside;
    std::future<void> m_insideFuture = m_inside.get_future();
    std::promise<void> m_letGo;
    std::shared_future<void> m_release = m_letGo.get_future().share();
};

/// The object served on a connection of its own, with its loop, as the extension serves it.
struct Served {
    std::shared_ptr<platform::BusLink> link;
    std::shared_ptr<void> object;
    ~Served() {
        if (link) link->close({std::move(object)});
    }
};

std::unique_ptr<Served> serve(platform::FilterManagerService& service, const std::string& address) {
    auto opened = platform::BusLink::open(platform::BusAddress::at(address), std::nullopt);
    auto* link = std::get_if<std::shared_ptr<platform::BusLink>>(&opened);
    if (!link) return nullptr;
    auto served = std::make_unique<Served>();
    served->link = *link;
    served->object = service.exportOn(served->link->connection());
    served->link->startLoop();
    return served;
}

TEST(FilterManagerServiceTest, AnAnswerWhoseBusWentAwayMeanwhileEndsNothing) {
    std::string why;
    auto bus = test::PrivateBus::start(&why);
    if (!bus) GTEST_SKIP() << why;
    auto backend = std::make_shared<GatedConfiguration>();
    platform::FilterManagerService service(backend);

    auto first = serve(service, bus->address());
    ASSERT_TRUE(first) << "no connection to the bus";
    auto caller = serve(service, bus->address()); // a connection with a loop that survives the bus going
    ASSERT_TRUE(caller) << "no connection to the bus";
    auto proxy = sdbus::createProxy(caller->link->connection(), first->link->connection().getUniqueName(),
                                    platform::kFilterManagerObjectPath);
    proxy->callMethodAsync("load")
        .onInterface(platform::kFilterManagerInterface)
        .uponReplyInvoke([](const sdbus::Error*, bool, bool, bool, bool, std::string) {});
    ASSERT_TRUE(backend->waitInside()) << "the load call did not reach the configuration";

    // The bus goes while the answer is being made; it is then sent into a broken connection.
    ASSERT_TRUE(bus->restart(&why)) << why;
    backend->release();

    // The service still answers, from the same queue, on the bus that came back.
    auto second = serve(service, bus->address());
    ASSERT_TRUE(second) << "no connection to the bus that came back";
    auto asker = platform::connectToBusAt(bus->address());
    auto again =
        sdbus::createProxy(*asker, second->link->connection().getUniqueName(), platform::kFilterManagerObjectPath);
    bool enabled = false, hasProvider = false, sockets = false, packets = true;
    std::string description;
    ASSERT_NO_THROW(again->callMethod("load")
                        .onInterface(platform::kFilterManagerInterface)
                        .withTimeout(20s)
                        .storeResultsTo(enabled, hasProvider, sockets, packets, description));
    EXPECT_TRUE(enabled);
    EXPECT_EQ(description, "Tarnwick");
}

} // namespace
