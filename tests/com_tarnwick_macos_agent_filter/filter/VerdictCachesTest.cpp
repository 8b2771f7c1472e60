#include "com_tarnwick_macos_agent_filter/filter/AllowedCacheService.h"
#include "com_tarnwick_macos_agent_filter/filter/BlockedCacheService.h"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

std::string address(int i) {
    return "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

std::shared_ptr<BlockedClass> block(const std::string& ip, std::optional<std::string> host = std::nullopt) {
    return std::make_shared<BlockedClass>(BlockedClass{ThreatType::Suspect, std::move(host), std::nullopt, ip});
}

bool blocked(BlockedCacheService& cache, const std::string& ip, const std::optional<std::string>& host = {}) {
    LazyProcess process(ProcessDetails{1, "curl"});
    return cache.lookup(ip, host, process) != nullptr;
}

// A machine that meets ever new addresses (a scan, a peer-to-peer program) keeps a bounded cache: past the
// limit the address that came in first goes, and is decided afresh when it comes back.
TEST(VerdictCaches, PastTheirLimitTheAddressThatCameFirstGoes) {
    BlockedCacheService blocks(3);
    AllowedCacheService allowed(3);
    for (int i = 0; i < 3; ++i) {
        blocks.insert(block(address(i)));
        blocks.insert(block(address(i), "name" + std::to_string(i) + ".example"));
        allowed.insert(address(i), std::make_shared<AllowedClass>(AllowedClass{address(i)}));
    }
    EXPECT_EQ(blocks.count(), 6u) << "names of one address count as entries, not addresses";
    // An address met again keeps its entries but becomes the newest for the allowed cache.
    allowed.insert(address(0), std::make_shared<AllowedClass>(AllowedClass{address(0)}));

    blocks.insert(block(address(3)));
    allowed.insert(address(3), std::make_shared<AllowedClass>(AllowedClass{address(3)}));
    EXPECT_FALSE(blocked(blocks, address(0)));
    EXPECT_FALSE(blocked(blocks, address(0), "name0.example"));
    EXPECT_TRUE(blocked(blocks, address(1), "name1.example"));
    EXPECT_TRUE(blocked(blocks, address(3)));
    EXPECT_EQ(blocks.count(), 5u);
    EXPECT_TRUE(allowed.contains(address(0)));
    EXPECT_FALSE(allowed.contains(address(1)));
    EXPECT_EQ(allowed.count(), 3u);

    // Removed addresses leave room without evicting anything; an emptied cache fills again from scratch.
    blocks.remove(address(1));
    blocks.insert(block(address(4)));
    EXPECT_TRUE(blocked(blocks, address(2)));
    EXPECT_TRUE(blocked(blocks, address(4)));
    blocks.removeAll();
    allowed.removeAll();
    for (int i = 10; i < 20; ++i) {
        blocks.insert(block(address(i)));
        allowed.insert(address(i), std::make_shared<AllowedClass>(AllowedClass{address(i)}));
    }
    EXPECT_EQ(blocks.count(), 3u);
    EXPECT_EQ(allowed.count(), 3u);
    EXPECT_TRUE(blocked(blocks, address(19)));
    EXPECT_TRUE(allowed.lookup(address(19), std::nullopt));
    // A record made for another name is dropped on lookup; its place is free again.
    allowed.insert(address(30), std::make_shared<AllowedClass>(AllowedClass{address(30)}), "a.example");
    EXPECT_FALSE(allowed.lookup(address(30), "b.example"));
    EXPECT_FALSE(allowed.contains(address(30)));
    EXPECT_EQ(allowed.count(), 2u);
}

} // namespace
} // namespace tw
