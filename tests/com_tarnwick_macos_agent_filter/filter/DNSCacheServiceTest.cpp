/*
 * Covers two stores that serve the naming of addresses. DNSCacheService maps an address to the
 * names it was resolved from, answers with the newest, and drops the least recently used address
 * once its capacity is reached. DNSQuery keeps the hostnames of queries still waiting for an
 * answer under their transaction ID and hands out snapshots that later changes don't affect.
 */
#include "com_tarnwick_macos_agent_filter/filter/DNSCacheService.h"
#include "com_tarnwick_macos_agent_filter/filter/DNSQuery.h"

#include <gtest/gtest.h>

using namespace tw;

TEST(DNSCacheService, NewestAnswerNamesAnAddress) {
    DNSCacheService cache;
    cache.store("cdn.example", {"192.0.2.10", "192.0.2.11"});
    cache.store("evil.example", {"192.0.2.11"});
    EXPECT_EQ(cache.lookup("192.0.2.11"), "evil.example") << "the name asked for last";
    EXPECT_EQ(cache.lookup("192.0.2.10"), "cdn.example");
    EXPECT_FALSE(cache.lookup("192.0.2.1"));
    cache.storeNames("192.0.2.12", {"alias.example", "target.example"});
    // With several names filed for one address, lookup gives the first of them and names gives the
    // whole list in its order.
    EXPECT_EQ(cache.lookup("192.0.2.12"), "alias.example");
    EXPECT_EQ(cache.names("192.0.2.12"), (std::vector<std::string>{"alias.example", "target.example"}));
    cache.storeNames("192.0.2.13", {});
    EXPECT_TRUE(cache.names("192.0.2.13").empty());
    // An address is the same address in every form of its text; a text that is no address is never filed.
    cache.store("six.example", {"2001:0db8:0000:0000:0000:0000:0000:0001", "not-an-address", ""});
    EXPECT_EQ(cache.lookup("2001:db8::1"), "six.example");
    EXPECT_FALSE(cache.lookup("not-an-address"));
    EXPECT_EQ(cache.count(), 4u);
    EXPECT_EQ(cache.addresses().back(), "2001:0db8:0000:0000:0000:0000:0000:0001");
    cache.clear();
    EXPECT_EQ(cache.count(), 0u);
    EXPECT_FALSE(cache.lookup("192.0.2.10"));
}

TEST(DNSCacheService, TheAddressUsedLeastRecentlyGoesWhenFull) {
    DNSCacheService cache(3);
    cache.store("a.example", {"192.0.2.1"});
    cache.store("b.example", {"192.0.2.2"});
    cache.store("c.example", {"192.0.2.3"});
    EXPECT_EQ(cache.lookup("192.0.2.1"), "a.example"); // a use: b is now the least recent
    cache.store("d.example", {"192.0.2.4"});
    EXPECT_FALSE(cache.lookup("192.0.2.2"));
    // The list runs from least to most recently used. The lookup of .1 turned 1, 2, 3 into 2, 3,
    // 1, and storing .4 pushed out .2. Storing .3 again gives 1, 4, 3, so .1 is the next to go.
    EXPECT_EQ(cache.addresses(), (std::vector<std::string>{"192.0.2.3", "192.0.2.1", "192.0.2.4"}));
    cache.store("c2.example", {"192.0.2.3"}); // stored again: a use, and the newer name
    cache.store("e.example", {"192.0.2.5"});
    EXPECT_FALSE(cache.lookup("192.0.2.1"));
    EXPECT_EQ(cache.lookup("192.0.2.3"), "c2.example");
    EXPECT_EQ(cache.count(), 3u);
}

// A browser resolves a thousand names in minutes and may connect to an address it resolved long before:
// the cache keeps a busy desktop's addresses and stays bounded.
TEST(DNSCacheService, ABusyDesktopsAddressesAreKeptAndTheCacheStaysBounded) {
    DNSCacheService cache;
    ASSERT_GE(cache.capacity(), 100'000u);
    cache.store("denied.example", {"10.9.10.8"});
    // Gives a different address for each index: 65536 becomes 100.65.0.0. The second octet stays
    // valid up to an index of about 12.5 million, so the capacity must remain below that.
    auto address = [](std::size_t i) {
        return "100." + std::to_string(64 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
               std::to_string(i % 256);
    };
    for (std::size_t i = 0; i < 1100; ++i) {
        cache.store("name" + std::to_string(i) + ".example", {address(i)});
    }
    EXPECT_EQ(cache.lookup("10.9.10.8"), "denied.example");
    // Together with the denied address this stores eleven more than fit, so eleven go. The lookup
    // above moved the denied address behind the first 1100, and the eleven are taken from those,
    // beginning with address(0).
    for (std::size_t i = 1100; i < cache.capacity() + 10; ++i) {
        cache.store("name" + std::to_string(i) + ".example", {address(i)});
    }
    EXPECT_EQ(cache.count(), cache.capacity());
    EXPECT_EQ(cache.lookup("10.9.10.8"), "denied.example") << "used since, so not among the least recent";
    EXPECT_FALSE(cache.lookup(address(0)));
    EXPECT_EQ(cache.lookup(address(cache.capacity() + 9)), "name" + std::to_string(cache.capacity() + 9) + ".example");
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

    // While this global flag is set, both adding and removing are ignored: "FFFF" is not filed and
    // "0001" survives its removal. It must be set back here, since other tests in the same process
    // share it.
    packetFilterStopping = true;
    queries.addPending("FFFF", "late.example");
    queries.removePending("0001");
    packetFilterStopping = false;
    EXPECT_FALSE(queries.pendingHostname("FFFF"));
    EXPECT_EQ(queries.pendingHostname("0001"), "mail.example.org");
    queries.clearPending();
    EXPECT_TRUE(queries.pendingSnapshot()->empty());
}
