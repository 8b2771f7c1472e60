#include "platform/workspace/Workspace.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>

using tw::platform::LoginItem;

TEST(LoginItemTest, ProgramPathsAreQuotedForTheExecKey) {
    struct Case {
        const char* path;
        const char* exec;
    };
    const Case cases[] = {
        {"/usr/lib/tarnwick/TarnwickHelper", R"("/usr/lib/tarnwick/TarnwickHelper")"},
        {"/opt/My Apps/TarnwickHelper", R"("/opt/My Apps/TarnwickHelper")"},
        {R"(/opt/a"b/x)", R"("/opt/a\\"b/x")"},
        {"/opt/$HOME/x", R"("/opt/\\$HOME/x")"},
        {"/opt/a`b/x", R"("/opt/a\\`b/x")"},
        {R"(/opt/a\b/x)", R"("/opt/a\\\\b/x")"},
        {"/opt/100%/x", R"("/opt/100%%/x")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoginItem::quoteExec(c.path), c.exec) << c.path;
}

TEST(LoginItemTest, WritesTheEntryOfTheBundledLoginItemOnly) {
    tw::test::TempDir dir;
    dir.write("A.app/Contents/Info.json", R"({"CFBundleIdentifier": "com.example.a"})");
    dir.write("A.app/Contents/Library/LoginItems/H.app/Contents/Info.json",
              R"({"CFBundleIdentifier": "com.example.h", "CFBundleName": "Helper", "CFBundleExecutable": "h"})");
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);

    LoginItem item("com.example.h", dir.path() / "A.app");
    EXPECT_EQ(item.desktopEntryPath(), dir.path() / "config/autostart/com.example.h.desktop");
    ASSERT_FALSE(item.registerItem());
    EXPECT_EQ(tw::test::readFile(item.desktopEntryPath()),
              "[Desktop Entry]\nType=Application\nName=Helper\nExec=\"" +
                  (dir.path() / "A.app/Contents/Library/LoginItems/H.app/Contents/MacOS/h").string() +
                  "\"\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n");

    auto missing = LoginItem("com.example.other", dir.path() / "A.app").registerItem();
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, "The application has no login item com.example.other");

    // Without XDG_CONFIG_HOME: under HOME.
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", dir.path().c_str(), 1);
    EXPECT_EQ(LoginItem::autostartDirectory(), dir.path() / ".config/autostart");
}
