// The daemon's event log in a real defaults suite: the cap, the 48-hour window, damaged text, many writers.

#include "com_tarnwick_macos_agent_filter/services/EventService.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

using namespace tw;
using tw::platform::DefaultsSuite;

namespace {

constexpr double kNow = 1733000000.0;
constexpr double kHour = 3600.0;

EventLog event(const std::string& id, double timestamp) {
    EventLog e;
    e.id = id;
    e.threatType = ThreatType::Advertising;
    e.timestamp = timestamp;
    e.hostname = "ads.example";
    e.ipAddress = "192.0.2.1";
    e.port = "443";
    return e;
}

class EventServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_suite = DefaultsSuite::openFile(m_dir.path() / "group.json");
        ASSERT_TRUE(m_suite);
        m_service = std::make_unique<EventService>(m_suite, [] { return kNow; });
    }

    void store(const std::vector<EventLog>& events) { ASSERT_TRUE(m_suite->set("events_log", encodeList(events))); }
    std::vector<EventLog> stored() {
        auto text = m_suite->string("events_log");
        if (!text) return {};
        auto decoded = decodeList<EventLog>(*text);
        EXPECT_TRUE(decoded) << *text;
        return decoded ? *decoded : std::vector<EventLog>{};
    }
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& e : stored())
            out.push_back(e.id);
        return out;
    }
    bool logged(const std::string& prefix) { return !m_log.startingWith(prefix).empty(); }

    tw::test::TempDir m_dir{"tw-events"};
    std::shared_ptr<DefaultsSuite> m_suite;
    std::unique_ptr<EventService> m_service;
    tw::testsupport::LogCapture m_log;
};

} // namespace

TEST_F(EventServiceTest, TheFirstEventMakesAOneElementLog) {
    EXPECT_EQ(m_service->loadEventsString(), std::nullopt);
    m_service->addEvent(event("first", kNow));
    m_service->flush();
    EXPECT_EQ(ids(), std::vector<std::string>{"first"});
    EXPECT_EQ(stored().at(0), event("first", kNow));
}

TEST_F(EventServiceTest, AFullLogDropsOneEntryWithTheSmallestTimestamp) {
    struct Case {
        const char* name;
        std::size_t stored;
        std::size_t oldestAt; // where the two oldest (equal) entries stand
    };
    const Case cases[] = {{"exactly 1000", 1000, 10}, {"1200 from an older version", 1200, 700}};
    for (const auto& c : cases) {
        std::vector<EventLog> events;
        for (std::size_t i = 0; i < c.stored; ++i)
            events.push_back(event("e" + std::to_string(i), kNow - 100 + i * 0.01));
        events[c.oldestAt].timestamp = kNow - 1000;
        events[c.oldestAt + 5].timestamp = kNow - 1000;
        store(events);

        m_service->addEvent(event("new", kNow));
        m_service->flush();
        auto after = ids();
        EXPECT_EQ(after.size(), c.stored) << c.name;
        EXPECT_EQ(after.back(), "new") << c.name;
        const std::set<std::string> present(after.begin(), after.end());
        EXPECT_FALSE(present.count("e" + std::to_string(c.oldestAt))) << c.name << ": the first of the oldest goes";
        EXPECT_TRUE(present.count("e" + std::to_string(c.oldestAt + 5))) << c.name << ": only one entry goes";
    }
}

TEST_F(EventServiceTest, EntriesOlderThan48HoursGoAtTheNextAddAndTheCutOffItselfStays) {
    store({event("too old", kNow - 48 * kHour - 0.5), event("at the cut-off", kNow - 48 * kHour),
           event("recent", kNow - kHour)});
    m_service->addEvent(event("new", kNow));
    m_service->flush();
    EXPECT_EQ(ids(), (std::vector<std::string>{"at the cut-off", "recent", "new"}));
}

TEST_F(EventServiceTest, ALogThatIsAllOldOrUnreadableStartsAgainWithTheNewEvent) {
    struct Case {
        const char* name;
        std::string text;
        const char* logs; // the start of the line that says why nothing was kept
    };
    const Case cases[] = {
        {"all older than 48 hours", encodeList(std::vector<EventLog>{event("old", kNow - 49 * kHour)}), nullptr},
        {"not JSON", "{{{not json", "Agent: Error decoding events JSON filter: "},
        {"not a list", R"({"id":"x","threatType":1,"timestamp":1733000000})",
         "Agent: Error decoding events JSON filter: "},
        {"its one record unreadable", R"([{"id":"x","threatType":42,"timestamp":1733000000}])",
         "Agent: Skipping event 0 of events_log: "},
        {"empty list", "[]", nullptr},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(m_suite->set("events_log", c.text));
        m_log.clear();
        m_service->addEvent(event("new", kNow));
        m_service->flush();
        EXPECT_EQ(ids(), std::vector<std::string>{"new"}) << c.name;
        if (c.logs) {
            EXPECT_TRUE(logged(c.logs)) << c.name;
        }
    }
}

TEST_F(EventServiceTest, ARecordThatCannotBeReadCostsThatRecordOnly) {
    const std::string before = event("before", kNow - 2 * kHour).encode();
    const std::string after = event("after", kNow - kHour).encode();
    struct Case {
        const char* name;
        const char* record;
    };
    const Case cases[] = {
        {"threat type as text", R"({"id":"bad","threatType":"Advertising","timestamp":1733000000})"},
        {"an unknown threat type", R"({"id":"bad","threatType":42,"timestamp":1733000000})"},
        {"timestamp as text", R"({"id":"bad","threatType":1,"timestamp":"yesterday"})"},
        {"no id", R"({"threatType":1,"timestamp":1733000000})"},
        {"a number", "17"},
        {"null", "null"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(m_suite->set("events_log", "[" + before + "," + c.record + "," + after + "]"));
        m_log.clear();
        m_service->addEvent(event("new", kNow));
        m_service->flush();
        EXPECT_EQ(ids(), (std::vector<std::string>{"before", "after", "new"})) << c.name;
        const auto lines = m_log.startingWith("Agent: Skipping event 1 of events_log: ");
        EXPECT_EQ(lines.size(), 1u) << c.name;
        EXPECT_FALSE(logged("Agent: Error decoding events JSON filter: ")) << c.name;
    }
}

TEST_F(EventServiceTest, EightThreadsAddingAtOnceLoseNothing) {
    constexpr int kThreads = 8, kEach = 100;
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < kEach; ++i) {
                m_service->addEvent(event(std::to_string(t) + "-" + std::to_string(i), kNow + i));
            }
        });
    }
    go = true;
    for (auto& thread : threads)
        thread.join();
    m_service->flush();

    auto all = ids();
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
    // Each thread's events keep their order.
    for (int t = 0; t < kThreads; ++t) {
        int expected = 0;
        for (const auto& id : all) {
            if (id.rfind(std::to_string(t) + "-", 0) == 0) {
                EXPECT_EQ(id, std::to_string(t) + "-" + std::to_string(expected++));
            }
        }
    }
}

TEST_F(EventServiceTest, EventsQueuedAtDestructionAreStillStored) {
    for (int i = 0; i < 50; ++i)
        m_service->addEvent(event("e" + std::to_string(i), kNow));
    m_service.reset();
    EXPECT_EQ(stored().size(), 50u);
}

TEST(EventServiceWithoutSuite, StoresAndReadsNothing) {
    EventService service(nullptr);
    service.addEvent(EventLog{});
    service.flush();
    EXPECT_EQ(service.loadEventsString(), std::nullopt);
}
