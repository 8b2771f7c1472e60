#include "com_tarnwick_macos_agent_filter/filter/DNSCacheService.h"
#include "com_tarnwick_macos_agent_filter/filter/DNSQuery.h"

#include <gtest/gtest.h>

using namespace tw;

TEST(DNSCacheService, OldestObjectWinsAndTheCacheKeepsTheNewestThousand) {
    DNSCacheService cache;
    cache.store("first.example", {"192.0.2.10", "192.0.2.11"});
    cache.store("second.example", {"192.0.2.11"});
    EXPECT_EQ(cache.lookup("192.0.2.11"), "first.example");
    EXPECT_EQ(cache.lookup("192.0.2.10"), "first.example");
    EXPECT_FALSE(cache.lookup("192.0.2.1"));
    EXPECT_FALSE(cache.lookup("192.0.2.1")) << "exact text only";

    for (int i = 0; i < 999; ++i) cache.store("host" + std::to_string(i) + ".example", {"198.51.100.1"});
    EXPECT_EQ(cache.count(), 1000u);
    EXPECT_EQ(cache.objects().front().Hostname, "second.example");
    EXPECT_EQ(cache.lookup("192.0.2.11"), "second.example");
    EXPECT_FALSE(cache.lookup("192.0.2.10"));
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
