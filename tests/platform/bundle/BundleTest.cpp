/*
 * Builds small bundle trees in a temporary directory and checks what Bundle reads from them: the
 * values in Contents/Info.json, the executable path derived from them, the bundle around a given
 * program, and the entries of a directory inside the bundle. A bundle directory without a usable
 * dictionary still yields a bundle, only one without information; a directory that does not exist
 * yields none. The last test walks the real staged tree under TW_BUNDLE_DIR instead, from the app
 * to the extension and helper in it, so the build has to put that tree there first.
 */
#include "platform/bundle/Bundle.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

using tw::platform::Bundle;
namespace fs = std::filesystem;

namespace {

// Compared as a whole string with the name in the staged extension's dictionary, so the two must
// change together, prefix included.
constexpr const char* kMachServiceName = "Q3VN8KT2XW.com.tarnwick.macos.agent.filter.TarnwickFilter";

TEST(BundleTest, ReadsTheInformationDictionary) {
    tw::test::TempDir dir;
    dir.write("X.app/Contents/Info.json",
              R"({"CFBundleIdentifier": "com.example.x", "CFBundleName": "X", "CFBundleExecutable": "Xprog",
                  "CFBundleVersion": 7, "NetworkExtension": {"NEMachServiceName": "org.example.X"}})");
    auto bundle = Bundle::atPath(dir.path() / "X.app");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->bundleIdentifier(), "com.example.x");
    EXPECT_EQ(bundle->infoString("CFBundleName"), "X");
    // The file name comes from CFBundleExecutable, Xprog, and not from the bundle's name X. No
    // such file was written: the path is worked out without checking that it exists.
    EXPECT_EQ(bundle->executablePath(), dir.path() / "X.app/Contents/MacOS/Xprog");
    EXPECT_EQ(bundle->machServiceName(), "org.example.X");
    // Not a string, or absent: the warning sign.
    EXPECT_EQ(bundle->infoString("CFBundleVersion"), "\u26A0\uFE0F");
    EXPECT_EQ(bundle->infoString("CFBundleShortVersionString"), Bundle::kMissingValue);
}

TEST(BundleTest, MissingOrBrokenDictionariesAreEmpty) {
    tw::test::TempDir dir;
    dir.write("Plain.app/Contents/MacOS/Plain", "");
    dir.write("Broken.app/Contents/Info.json", "[1, 2");
    dir.write("List.app/Contents/Info.json", "[1, 2]");
    // Three ways to have no usable dictionary: no file, JSON that ends early, and valid JSON whose
    // top level is an array. In each case infoDictionary() must still be an object, so callers can
    // look up keys in it.
    for (const char* name : {"Plain.app", "Broken.app", "List.app"}) {
        auto bundle = Bundle::atPath(dir.path() / name);
        ASSERT_TRUE(bundle) << name;
        EXPECT_FALSE(bundle->bundleIdentifier()) << name;
        EXPECT_TRUE(bundle->infoDictionary().is_object()) << name;
    }
    // Without CFBundleExecutable the path ends in the bundle's name without .app.
    EXPECT_EQ(Bundle::atPath(dir.path() / "Plain.app")->executablePath(),
              dir.path() / "Plain.app/Contents/MacOS/Plain");
    EXPECT_FALSE(Bundle::atPath(dir.path() / "Missing.app"));
}

TEST(BundleTest, AProgramBelongsToTheBundleAroundIt) {
    tw::test::TempDir dir;
    dir.write("A.app/Contents/Info.json", R"({"CFBundleIdentifier": "com.example.a"})");
    // Contents/MacOS/A was never written, so the bundle has to be found from the directories in
    // the path.
    EXPECT_EQ(Bundle::containing(dir.path() / "A.app/Contents/MacOS/A").bundlePath(), dir.path() / "A.app");
    EXPECT_EQ(Bundle::containing(dir.path() / "A.app/Contents/MacOS/A").bundleIdentifier(), "com.example.a");
    // Outside a bundle (a build tree): the program's own directory, without information.
    auto loose = Bundle::containing(dir.path() / "bin/tool");
    EXPECT_EQ(loose.bundlePath(), dir.path() / "bin");
    EXPECT_FALSE(loose.bundleIdentifier());
    // This test program lives in the build tree.
    EXPECT_FALSE(Bundle::main().bundleIdentifier());
}

TEST(BundleTest, ListsBundlesInsideLeavingHiddenOnesOut) {
    tw::test::TempDir dir;
    dir.write("A.app/Contents/Library/SystemExtensions/one.systemextension/Contents/Info.json", "{}");
    dir.write("A.app/Contents/Library/SystemExtensions/.hidden/x", "");
    auto app = Bundle::atPath(dir.path() / "A.app");
    auto listing = app->contentsOf("Contents/Library/SystemExtensions");
    EXPECT_FALSE(listing.error);
    ASSERT_EQ(listing.entries.size(), 1u);
    EXPECT_EQ(listing.entries[0].filename(), "one.systemextension");
    // Nothing created LoginItems, so the listing reports an error instead of passing for an empty
    // directory.
    EXPECT_TRUE(app->contentsOf("Contents/Library/LoginItems").error);
}

// The build stages the installed layout: the app's tree with the filter daemon inside, which the app finds by
// the bus name in the daemon's dictionary.
TEST(BundleTest, TheBuildStagesTheAppTree) {
    auto app = Bundle::atPath(fs::path(TW_BUNDLE_DIR) / "Tarnwick.app");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->bundleIdentifier(), "com.tarnwick.macos.agent");
    EXPECT_EQ(app->stringForInfoKey("CFBundleName"), "Tarnwick");
    EXPECT_TRUE(app->stringForInfoKey("CFBundleShortVersionString"));
    EXPECT_TRUE(app->stringForInfoKey("SUFeedURL"));

    auto listing = app->contentsOf("Contents/Library/SystemExtensions");
    // Has to be an ASSERT: entries[0] is read next and does not exist in an empty listing.
    ASSERT_EQ(listing.entries.size(), 1u);
    auto extension = Bundle::atPath(listing.entries[0]);
    ASSERT_TRUE(extension);
    EXPECT_EQ(extension->bundleIdentifier(), "com.tarnwick.macos.agent.filter");
    EXPECT_EQ(extension->machServiceName(), kMachServiceName);
    // executablePath() also gives paths of files that are not there, so the staged daemon needs
    // its own check.
    EXPECT_TRUE(fs::exists(extension->executablePath())) << extension->executablePath();
    EXPECT_EQ(extension->executablePath().filename(), "com.tarnwick.macos.agent.filter");

    auto helper = Bundle::atPath(app->contentsPath() / "Library/LoginItems/TarnwickHelper.app");
    ASSERT_TRUE(helper);
    EXPECT_EQ(helper->bundleIdentifier(), "com.tarnwick.macos.agent.helper");
}

} // namespace
