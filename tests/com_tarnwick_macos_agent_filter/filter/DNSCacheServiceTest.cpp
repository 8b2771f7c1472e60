#include "com_tarnwick_macos_agent_filter/filter/DNSCacheService.h"
#include "com_tarnwick_macos_agent_filter/filter/DNSQuery.h"

#include <gtest/gtest.h>

using namespace tw;

TEST(DNSCacheService, NewestAnswerNamesAnAddressAndTheCacheKeepsTheNewestThousandAddresses) {
    DNSCacheService cache;
    cache.store("cdn.example", {"192.0.2.10", "192.0.2.11"});
    cache.store("evil.example", {"192.0.2.11"});
    EXPECT_EQ(cache.lookup("192.0.2.11"), "evil.example") << "the name asked for last";
    EXPECT_EQ(cache.lookup("192.0.2.10"), "cdn.example");
    EXPECT_FALSE(cache.lookup("192.0.2.1")) << "exact text only";
    cache.storeNames("192.0.2.12", {"alias.example", "target.example"});
    EXPECT_EQ(cache.lookup("192.0.2.12"), "alias.example");
    EXPECT_EQ(cache.names("192.0.2.12"), (std::vector<std::string>{"alias.example", "target.example"}));
    cache.storeNames("192.0.2.13", {});
    EXPECT_TRUE(cache.names("192.0.2.13").empty());

    // Storing an address again makes it the newest; the oldest address goes first when the cache is full.
    cache.store("cdn.example", {"192.0.2.10"});
    for (int i = 0; i < 997; ++i) {
        cache.store("host" + std::to_string(i) + ".example", {"2001:db8::" + std::to_string(i)});
    }
    EXPECT_EQ(cache.count(), 1000u);
    EXPECT_EQ(cache.addresses().front(), "192.0.2.11");
    cache.store("one-more.example", {"198.51.100.99"});
    EXPECT_EQ(cache.count(), 1000u);
    EXPECT_FALSE(cache.lookup("192.0.2.11")) << "the address stored longest ago went first";
    EXPECT_EQ(cache.lookup("192.0.2.10"), "cdn.example");
    cache.clear();
    EXPECT_EQ(cache.count(), 0u);
}

TEST(DNSQuery, PendingQueriesAndTheirSnapshots) {
    DNSQuery queries;
    queries.addPending("1A2B", "example.org");
    auto snapshot = queries.pendingSnapshot();
    queries.addPending("1A2B", "example.net"); // replaces, without touching the snapshot
    queries.addPending("0001", "mail.example.org");
    EXPECT_EQ(snapshot->at("1A2B"), "example.org");
    EXPECT_EQ(snapshot->size(), 1u);
    EXPECT_EQ(queries.pendingHostname("1A2B"), "example.net");
    queries.removePending("1A2B");
    EXPECT_FALSE(queries.pendingHostname("1A2B"));

    packetFilterStopping = true;
    queries.addPending("FFFF", "late.example");
    queries.removePending("0001");
    packetFilterStopping = false;
    EXPECT_FALSE(queries.pendingHostname("FFFF"));
    EXPECT_EQ(queries.pendingHostname("0001"), "mail.example.org");
    queries.clearPending();
    EXPECT_TRUE(queries.pendingSnapshot()->empty());
}
