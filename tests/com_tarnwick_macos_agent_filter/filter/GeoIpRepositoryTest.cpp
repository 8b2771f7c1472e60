/*
 * Checks a log of located addresses that is kept as one JSON array under a single key of a
 * defaults file. Tests add records, call flush and then read the array back, or write the array
 * directly to set up a starting state. A record is identified by its position, so a new one at a
 * stored latitude and longitude takes the place of the old, whatever its address. At the size
 * limit the oldest time stamp leaves first. Other tests change the same file through a second
 * suite object, or read on one thread while another adds.
 */
#include "com_tarnwick_macos_agent_filter/filter/GeoIpRepository.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

using namespace tw;
using tw::testsupport::LogCapture;

namespace {

// Address, time stamp and position are what the tests vary. The id is random, so two calls with
// equal arguments still give different records.
GeoClass record(const std::string& ip, double timeStamp, const std::string& lat, const std::string& lon,
                const std::string& countryCode = "CN") {
    GeoClass g;
    g.id = UUID::random();
    g.ipAddress = ip;
    g.timeStamp = timeStamp;
    g.til = 86400;
    g.countryCode = countryCode;
    g.country = "Country " + countryCode;
    g.region = "Region";
    g.city = "City";
    g.latitude = lat;
    g.longitude = lon;
    return g;
}

class GeoIpRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        suite = platform::DefaultsSuite::openFile(dir.path() / "suite.json");
        ASSERT_TRUE(suite);
        repository = std::make_unique<GeoIpRepository>(suite);
    }
    // Ends the repository while the suite and the directory with its file still exist.
    void TearDown() override { repository.reset(); }

    /// The stored array, in stored order.
    std::vector<std::pair<std::string, double>> stored() {
        // An absent value gives an empty list. The parser throws on text that is not JSON, so a
        // test may call this only once the stored value is decodable.
        std::vector<std::pair<std::string, double>> out;
        auto text = repository->loadGeoDataString();
        if (!text) return out;
        for (const auto& g : nlohmann::json::parse(*text))
            out.emplace_back(g["ipAddress"].get<std::string>(), g["timeStamp"].get<double>());
        return out;
    }

    // Writes past the repository, so order, duplicates and size stay exactly as the test gives
    // them.
    void storeRaw(const std::vector<GeoClass>& records) {
        ASSERT_TRUE(suite->set(GeoIpRepository::sharedDefaultsKey, encodeList(records)));
    }

    // Declared first and so destroyed last, after the suite and the repository that work on a file
    // in it.
    test::TempDir dir{"tarnwick-geolog"};
    std::shared_ptr<platform::DefaultsSuite> suite;
    std::unique_ptr<GeoIpRepository> repository;
};

} // namespace

TEST_F(GeoIpRepositoryTest, TheFirstAdditionStoresAOneElementArray) {
    EXPECT_FALSE(repository->loadGeoDataString());
    EXPECT_FALSE(repository->find("203.0.113.9"));
    repository->add(record("203.0.113.9", 100, "1.0", "2.0"));
    repository->flush();
    EXPECT_EQ(stored(), (std::vector<std::pair<std::string, double>>{{"203.0.113.9", 100}}));
    auto found = repository->find("203.0.113.9");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->latitude, "1.0");
}

TEST_F(GeoIpRepositoryTest, ARecordAtAStoredPositionReplacesItAndGoesLast) {
    storeRaw({record("a", 300, "1.0", "2.0"), record("b", 100, "3.0", "4.0"), record("c", 200, "5.0", "6.0")});
    // d has another address than b but the same latitude and longitude, so b leaves and the log
    // stays at three records.
    repository->add(record("d", 400, "3.0", "4.0")); // b's position
    repository->flush();
    // The stored log was read oldest first (c before a), then d appended.
    EXPECT_EQ(stored(), (std::vector<std::pair<std::string, double>>{{"c", 200}, {"a", 300}, {"d", 400}}));
    EXPECT_FALSE(repository->find("b"));
    EXPECT_TRUE(repository->find("d"));
}

TEST_F(GeoIpRepositoryTest, AtTheLimitTheOldestGoesAndEqualAgesGoInStoredOrder) {
    std::vector<GeoClass> full;
    for (int i = 0; i < 1000; ++i) {
        // Two records share the oldest time stamp; "first" is stored before "second".
        std::string ip = i == 0 ? "second" : i == 1 ? "first" : "198.51.100." + std::to_string(i);
        // The two special records have stamp 1; the others start at 12, so one of the two has to
        // be the first to go.
        double t = i < 2 ? 1.0 : 10.0 + i;
        full.push_back(record(ip, t, std::to_string(i) + ".5", "0.5"));
    }
    // Puts "first" at the front of the array. Of the two equal stamps it is then the one stored
    // earlier, and the 1001st record pushes it out while "second" stays.
    std::swap(full[0], full[1]);
    storeRaw(full);
    repository->add(record("new", 5000, "-1.5", "0.5")); // a position no stored record has
    repository->flush();
    auto now = stored();
    ASSERT_EQ(now.size(), GeoIpRepository::limit);
    EXPECT_EQ(now.front().first, "second");
    EXPECT_EQ(now.back().first, "new");
    EXPECT_FALSE(repository->find("first"));
    EXPECT_TRUE(repository->find("second"));
}

TEST_F(GeoIpRepositoryTest, FindGivesTheOlderOfTwoRecordsForOneAddress) {
    // The positions differ, so neither record replaces the other. The newer one is stored first,
    // which shows that find goes by time stamp (50 before 500) and not by stored order.
    storeRaw({record("203.0.113.9", 500, "1.0", "1.0", "RU"), record("203.0.113.9", 50, "2.0", "2.0", "CN")});
    auto found = repository->find("203.0.113.9");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->countryCode, "CN");
}

TEST_F(GeoIpRepositoryTest, AnUndecodableLogIsLoggedAndReplacedByTheNextAddition) {
    ASSERT_TRUE(suite->set(GeoIpRepository::sharedDefaultsKey, "not json"));
    // Capturing starts before the first read, since the decoding error is written once and later
    // reads of the same value stay silent.
    LogCapture log;
    EXPECT_FALSE(repository->find("203.0.113.9"));
    repository->add(record("203.0.113.9", 100, "1.0", "2.0"));
    repository->flush();
    EXPECT_EQ(log.startingWith("Agent: Error decoding geo data json: ").size(), 1u)
        << "logged once for one stored value, not on every read";
    EXPECT_TRUE(log.contains("Agent: GEO LOG: JSON String Failed to Decode: not json"));
    EXPECT_EQ(stored(), (std::vector<std::pair<std::string, double>>{{"203.0.113.9", 100}}));
}

TEST_F(GeoIpRepositoryTest, AValueWrittenByAnotherWriterIsSeen) {
    repository->add(record("203.0.113.9", 100, "1.0", "2.0"));
    repository->flush();
    ASSERT_TRUE(repository->find("203.0.113.9"));

    // The app's copy of the suite replaces the daemon's (another object on the same file, as another
    // process would write it).
    auto other = platform::DefaultsSuite::openFile(dir.path() / "suite.json");
    // The repository has already decoded the old value, so finding the new record means it noticed
    // the change without being told.
    ASSERT_TRUE(other->replaceAll(
        {{GeoIpRepository::sharedDefaultsKey,
          platform::PropertyValue(encodeList(std::vector<GeoClass>{record("198.51.100.7", 200, "7.0", "8.0")}))}}));
    EXPECT_FALSE(repository->find("203.0.113.9"));
    EXPECT_TRUE(repository->find("198.51.100.7"));

    ASSERT_TRUE(other->remove(GeoIpRepository::sharedDefaultsKey));
    // A removed key counts as a change too: the decoded records must go with it, not live on in
    // memory.
    EXPECT_FALSE(repository->find("198.51.100.7"));
    EXPECT_FALSE(repository->loadGeoDataString());
}

TEST_F(GeoIpRepositoryTest, AnotherKeyChangingKeepsTheDecodedLog) {
    storeRaw({record("203.0.113.9", 100, "1.0", "2.0")});
    ASSERT_TRUE(repository->find("203.0.113.9"));
    auto other = platform::DefaultsSuite::openFile(dir.path() / "suite.json");
    // Changes the file but not the geo log, which has to remain readable and cause no log lines.
    ASSERT_TRUE(other->set("events_log", "[]"));
    LogCapture log;
    EXPECT_TRUE(repository->find("203.0.113.9"));
    // Nothing stored may be lost by this call: the next find must still give the record.
    repository->invalidate();
    EXPECT_TRUE(repository->find("203.0.113.9"));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(GeoIpRepositoryTest, LookupsDuringAdditionsSeeWholeLogs) {
    std::atomic<bool> stop{false};
    std::atomic<int> misses{0};
    // The anchor has the oldest stamp, but 51 records stay far below the limit and no other record
    // shares its position. It is therefore present throughout, and any miss means the reader met a
    // half-changed log.
    repository->add(record("anchor", 1, "0.0", "0.0"));
    repository->flush();
    std::thread reader([&] {
        while (!stop) {
            if (!repository->find("anchor")) ++misses;
        }
    });
    for (int i = 0; i < 50; ++i)
        repository->add(record("198.51.100." + std::to_string(i), 10.0 + i, std::to_string(i), "1"));
    repository->flush();
    stop = true;
    reader.join();
    EXPECT_EQ(misses.load(), 0);
    EXPECT_EQ(stored().size(), 51u);
}

TEST_F(GeoIpRepositoryTest, RepeatedAdditionsOfOneBlockDoNotRewriteTheLog) {
    GeoClass geo = record("203.0.113.9", 100, "1.0", "2.0");
    repository->add(geo);
    repository->flush();
    struct stat before {};
    ASSERT_EQ(::stat((dir.path() / "suite.json").c_str(), &before), 0);
    for (int i = 0; i < 20; ++i)
        repository->add(geo); // the geofence re-adds a blocked location on every flow
    repository->flush();
    struct stat after {};
    ASSERT_EQ(::stat((dir.path() / "suite.json").c_str(), &after), 0);
    // A different inode number means that a new file was put in place of the old one. The record
    // added again is the same object, id included, so there is nothing to store.
    EXPECT_EQ(before.st_ino, after.st_ino) << "the suite file was rewritten";
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(GeoIpRepositoryTest, AdditionsWaitingAtOnePositionEndAsTheLastOne) {
    storeRaw({record("old", 1, "5.0", "5.0")});
    // All 100 records share one position, so the last alone remains: i = 99, with stamp 10 + 99 =
    // 109. The records at the other two positions are untouched.
    for (int i = 0; i < 100; ++i)
        repository->add(record("198.51.100." + std::to_string(i), 10.0 + i, "1.0", "2.0"));
    repository->add(record("other", 500, "3.0", "4.0"));
    repository->flush();
    EXPECT_EQ(stored(),
              (std::vector<std::pair<std::string, double>>{{"old", 1}, {"198.51.100.99", 109}, {"other", 500}}));
}
