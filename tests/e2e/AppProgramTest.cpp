// The app as a person starts it: the staged bundle's program on a virtual X server, against the real extension
// running in the e2e scene's namespace, with a session bus of its own. What the test knows of the window it
// learns as a person would, from the X server: the windows on screen and their pixels.

#include "tests/e2e/FilterScene.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PrivateBus.h"

#include <QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tw::e2e::FilterScene;
using tw::test::ChildProcess;

// Colours of the light scheme the app is started in.
constexpr QRgb kStopRed = 0xFFD12F2F;    // the filled "Stop" button while protected
constexpr QRgb kStartGreen = 0xFF1E7A38; // the filled "Start" button while unprotected
constexpr QRgb kAccent = 0xFF1B7A6F;     // the selected sidebar entry
constexpr int kPanelWidth = 300;

/// The colours of the toolbar's states in one scheme.
struct SchemeColours {
    const char* name;
    QRgb stopRed, startGreen, accent, disabledButton;
};
constexpr SchemeColours kSchemes[] = {{"light", 0xFFD12F2F, 0xFF1E7A38, 0xFF1B7A6F, 0xFFECEFF3},
                                      {"dark", 0xFFFF5F57, 0xFF34C766, 0xFF45C4B0, 0xFF343941}};

// The program's full path, or empty when it is not installed.
std::string onPath(const char* program) {
    std::string path;
    if (FILE* pipe = popen((std::string("command -v ") + program + " 2>/dev/null").c_str(), "r")) {
        char line[512];
        if (std::fgets(line, sizeof line, pipe)) path = line;
        pclose(pipe);
    }
    while (!path.empty() && (path.back() == '\n' || path.back() == ' '))
        path.pop_back();
    return path;
}

// Runs a command on the test's X server; its standard output.
std::string onDisplay(const std::string& display, const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(("DISPLAY=" + display + " " + command + " 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// The X windows on screen named exactly "Tarnwick".
std::vector<std::string> visibleTarnwickWindows(const std::string& display) {
    std::istringstream lines(onDisplay(display, "xdotool search --onlyvisible --name '^Tarnwick$'"));
    std::vector<std::string> ids;
    for (std::string id; std::getline(lines, id);)
        if (!id.empty()) ids.push_back(id);
    return ids;
}

QImage grab(const std::string& display, const std::string& window, const std::filesystem::path& file) {
    onDisplay(display, "import -window " + window + " png:" + file.string());
    QImage image(QString::fromStdString(file.string()));
    if (const char* keep = std::getenv("TW_KEEP_SHOT")) image.save(QString::fromLocal8Bit(keep));
    return image;
}

// Keeps a picture for the reader when TW_KEEP_SHOTS names a directory.
void keep(const QImage& image, const std::string& name) {
    if (const char* dir = std::getenv("TW_KEEP_SHOTS"))
        image.save(QString::fromStdString(std::string(dir) + "/" + name));
}

int countPixels(const QImage& image, const QRect& area, const std::function<bool(QRgb)>& match) {
    int n = 0;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            n += match(image.pixel(x, y)) ? 1 : 0;
    return n;
}

// The end of what the app logged, for failure messages.
std::string tail(ChildProcess& app) {
    const auto lines = app.linesStartingWith("");
    std::string out;
    for (std::size_t i = lines.size() > 25 ? lines.size() - 25 : 0; i < lines.size(); ++i)
        out += lines[i] + "\n";
    return out;
}

bool darkText(QRgb c) {
    return qGray(c) < 90;
}

// The tray helper that the app launched into this test's session (it outlives the app by design): ended by its
// process id, found by its program and the session bus it was given.
void endHelpersOf(const std::string& sessionAddress) {
    const std::string marker = "DBUS_SESSION_BUS_ADDRESS=" + sessionAddress;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
        if (error || exe.filename() != "TarnwickHelper") continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (environ.find(marker + '\0') == std::string::npos) continue;
        ::kill(std::stoi(name), SIGTERM);
    }
}

bool waitFor(const std::function<bool()>& holds) {
    return FilterScene::waitUntil(holds);
}

class AppProgramTest : public testing::Test {
protected:
    void SetUp() override {
        if (auto why = FilterScene::unavailableReason()) GTEST_SKIP() << *why;
        for (const char* tool : {"Xvfb", "xdotool", "import"})
            if (onPath(tool).empty()) GTEST_SKIP() << tool << " is not installed";
        ASSERT_TRUE(std::filesystem::exists(TW_STAGED_APP)) << "the staged app is missing: " << TW_STAGED_APP;
    }

    /// A session bus of the test's own and a virtual X server; the helper that the app launches there is ended
    /// with the test.
    struct Desktop {
        std::unique_ptr<tw::test::PrivateBus> session;
        std::unique_ptr<ChildProcess> xvfb;
        std::string display;
        ~Desktop() {
            if (session) endHelpersOf(session->address());
            if (xvfb) {
                xvfb->signal(SIGTERM);
                xvfb->wait(FilterScene::kReadyDeadline);
            }
        }
        /// Ends the helpers that an app started on the session bus: they hold the app's output open, so they go
        /// before the app's process object.
        struct HelperSweep {
            std::string address;
            ~HelperSweep() { endHelpersOf(address); }
        };
        std::map<std::string, std::string> environment(const std::string& scheme) const {
            return {{"DISPLAY", display},
                    {"QT_QPA_PLATFORM", "xcb"},
                    {"DBUS_SESSION_BUS_ADDRESS", session->address()},
                    {"TARNWICK_COLOR_SCHEME", scheme},
                    {"TARNWICK_LOG_STDERR", "1"}};
        }
    };
    void startDesktop(Desktop& desktop) {
        std::string why;
        desktop.session = tw::test::PrivateBus::start(&why);
        ASSERT_TRUE(desktop.session) << why;
        desktop.xvfb = ChildProcess::start(
            {onPath("Xvfb"), "-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp"}, {}, 3);
        ASSERT_TRUE(desktop.xvfb) << "Xvfb could not be started";
        auto number = desktop.xvfb->waitFor("", FilterScene::kReadyDeadline);
        ASSERT_TRUE(number) << "Xvfb did not say its display within 30 s";
        desktop.display = ":" + *number;
    }
    /// The app's one window once it is on screen, and its size.
    void waitForWindow(const Desktop& desktop, ChildProcess& app, std::string& window, int& width, int& height) {
        std::vector<std::string> windows;
        ASSERT_TRUE(waitFor([&] { return !(windows = visibleTarnwickWindows(desktop.display)).empty(); }))
            << "no window named Tarnwick came on screen within 30 s; the app's log ends:\n"
            << tail(app);
        ASSERT_EQ(windows.size(), 1u);
        window = windows.front();
        const std::string geometry = onDisplay(desktop.display, "xdotool getwindowgeometry --shell " + window);
        std::sscanf(geometry.substr(geometry.find("WIDTH=")).c_str(), "WIDTH=%d\nHEIGHT=%d", &width, &height);
    }
    void quit(const Desktop& desktop, ChildProcess& app, const std::string& window) {
        onDisplay(desktop.display, "xdotool windowfocus " + window + " key ctrl+q");
        const int status = app.wait(FilterScene::kReadyDeadline);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "Ctrl+Q: status " << status;
    }
};

// At login the app may start while the filter does not answer yet: the header shows the checking state, with the
// button disabled, until the answer comes, then the filter's state. Both colour schemes.
TEST_F(AppProgramTest, aSlowFilterShowsTheCheckingStateUntilItAnswers) {
    FilterScene scene;
    ASSERT_TRUE(scene.ok()) << scene.error();
    std::filesystem::create_directories(scene.filterConfigurationPath().parent_path());
    std::ofstream(scene.filterConfigurationPath()) << R"({"enabled": true, "provider": true})";
    scene.startDaemon({});
    const auto daemon = scene.daemonPid();
    ASSERT_TRUE(daemon) << "no extension owns its name";
    Desktop desktop;
    ASSERT_NO_FATAL_FAILURE(startDesktop(desktop));

    for (const SchemeColours& scheme : kSchemes) {
        SCOPED_TRACE(scheme.name);
        ASSERT_EQ(::kill(*daemon, SIGSTOP), 0);
        struct Continue {
            pid_t pid;
            ~Continue() { ::kill(pid, SIGCONT); }
        } resume{*daemon};
        auto app = ChildProcess::start({TW_STAGED_APP}, desktop.environment(scheme.name), 2);
        ASSERT_TRUE(app) << "the staged app could not be started";
        Desktop::HelperSweep sweep{desktop.session->address()}; // ended before the app's output is closed
        std::string window;
        int width = 0, height = 0;
        ASSERT_NO_FATAL_FAILURE(waitForWindow(desktop, *app, window, width, height));

        const QRect buttons(width - 260, 0, 260, 110);
        const QRect header(200, 0, width - 460, 60);
        const auto shot = scene.directory() / "window.png";
        QImage image;
        auto count = [&](const QRect& area, QRgb colour) {
            return countPixels(image, area, [colour](QRgb c) { return c == colour; });
        };
        ASSERT_TRUE(waitFor([&] {
            image = grab(desktop.display, window, shot);
            return !image.isNull() && count(buttons, scheme.disabledButton) > 300 && count(header, scheme.accent) > 20;
        })) << "the window did not show the checking state; the app's log ends:\n"
            << tail(*app);
        // Still checking a while later, never offering Start or saying Protected on its own.
        std::this_thread::sleep_for(2s);
        image = grab(desktop.display, window, shot);
        EXPECT_GT(count(buttons, scheme.disabledButton), 300);
        EXPECT_GT(count(header, scheme.accent), 20);
        EXPECT_EQ(count(buttons, scheme.startGreen), 0) << "Start was offered before the filter answered";
        EXPECT_EQ(count(buttons, scheme.stopRed), 0);
        keep(image, std::string("slow-start-") + scheme.name + ".png");

        ::kill(*daemon, SIGCONT);
        const auto continued = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitFor([&] {
            image = grab(desktop.display, window, shot);
            return !image.isNull() && count(buttons, scheme.stopRed) > 300;
        })) << "the answer did not bring Protected; the app's log ends:\n"
            << tail(*app);
        std::printf("%s: continued to Protected on screen: %lld ms\n", scheme.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - continued)
                                               .count()));
        keep(image, std::string("slow-start-answered-") + scheme.name + ".png");
        quit(desktop, *app, window);
    }
}

// The filter gone and nothing to start it again: Start says so in the window.
TEST_F(AppProgramTest, aFailedStartIsSaidInTheWindow) {
    FilterScene scene;
    ASSERT_TRUE(scene.ok()) << scene.error();
    scene.startDaemon({}, false); // running, its filter configuration off; no service file
    Desktop desktop;
    ASSERT_NO_FATAL_FAILURE(startDesktop(desktop));
    auto app = ChildProcess::start({TW_STAGED_APP}, desktop.environment("light"), 2);
    ASSERT_TRUE(app) << "the staged app could not be started";
    Desktop::HelperSweep sweep{desktop.session->address()};
    std::string window;
    int width = 0, height = 0;
    ASSERT_NO_FATAL_FAILURE(waitForWindow(desktop, *app, window, width, height));
    const QRect buttons(width - 260, 0, 260, 110);
    // The strip under the toolbar (the toolbar's own red "Unprotected" lies above it). The sentence is drawn
    // with smoothed edges: its pixels are counted as clearly red, not as one exact colour.
    const QRect banner(170, 82, width - 170, 36);
    auto red = [](QRgb c) { return qRed(c) > 150 && qGreen(c) < 120 && qBlue(c) < 120; };
    const auto shot = scene.directory() / "window.png";
    QImage image;
    ASSERT_TRUE(waitFor([&] {
        image = grab(desktop.display, window, shot);
        return !image.isNull() && countPixels(image, buttons, [](QRgb c) { return c == kStartGreen; }) > 300;
    })) << "the window did not offer Start within 30 s; the app's log ends:\n"
        << tail(*app);

    // The filter stops; the bus knows no service that would start it.
    const auto daemon = scene.daemonPid();
    ASSERT_TRUE(daemon);
    ::kill(*daemon, SIGTERM);
    ASSERT_TRUE(waitFor([&] { return !scene.daemonPid(); })) << "the extension did not stop";
    EXPECT_EQ(countPixels(image, banner, red), 0);
    onDisplay(desktop.display,
              "xdotool mousemove --window " + window + " " + std::to_string(width - 138) + " 52 click 1");
    EXPECT_TRUE(waitFor([&] {
        image = grab(desktop.display, window, shot);
        return countPixels(image, banner, red) > 200 &&
               countPixels(image, buttons, [](QRgb c) { return c == kStartGreen; }) > 300;
    })) << "no failure was said under the toolbar with Start offered again; the app's log ends:\n"
        << tail(*app);
    keep(image, "start-failed-light.png");
    quit(desktop, *app, window);
}

TEST_F(AppProgramTest, aPersonSeesTheDashboardItsAlertsAndOneWindow) {
    FilterScene scene; // points this process's bus and containers (inherited by the app) at the scene
    ASSERT_TRUE(scene.ok()) << scene.error();
    scene.startDaemon({}, false); // running, its filter configuration off

    std::string why;
    auto session = tw::test::PrivateBus::start(&why);
    ASSERT_TRUE(session) << why;
    struct HelperSweep {
        std::string address;
        ~HelperSweep() { endHelpersOf(address); }
    } sweep{session->address()};
    auto xvfb = ChildProcess::start(
        {onPath("Xvfb"), "-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp"}, {}, 3);
    ASSERT_TRUE(xvfb) << "Xvfb could not be started";
    auto number = xvfb->waitFor("", FilterScene::kReadyDeadline);
    ASSERT_TRUE(number) << "Xvfb did not say its display within 30 s";
    const std::string display = ":" + *number;

    const std::map<std::string, std::string> environment{
        {"DISPLAY", display},
        {"QT_QPA_PLATFORM", "xcb"},
        {"DBUS_SESSION_BUS_ADDRESS", session->address()},
        {"TARNWICK_COLOR_SCHEME", "light"},
        {"TARNWICK_LOG_STDERR", "1"},
    };
    const auto started = std::chrono::steady_clock::now();
    auto app = ChildProcess::start({TW_STAGED_APP}, environment, 2);
    ASSERT_TRUE(app) << "the staged app could not be started";

    // One visible top-level window, "Tarnwick", at least its minimum size.
    std::vector<std::string> windows;
    ASSERT_TRUE(waitFor([&] { return !(windows = visibleTarnwickWindows(display)).empty(); }))
        << "no window named Tarnwick came on screen within 30 s";
    // A figure for the reader, not a verdict: how long a person waited for the window (polled, so a little late).
    std::printf("start to window on screen, with the extension running: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()));
    ASSERT_EQ(windows.size(), 1u);
    const std::string window = windows.front();
    const std::string geometry = onDisplay(display, "xdotool getwindowgeometry --shell " + window);
    int width = 0, height = 0;
    std::sscanf(geometry.substr(geometry.find("WIDTH=")).c_str(), "WIDTH=%d\nHEIGHT=%d", &width, &height);
    EXPECT_GE(width, 800) << geometry;
    EXPECT_GE(height, 600) << geometry;

    // The dashboard (its sidebar entry selected), unprotected: "Start" in green. A click on it protects: "Stop"
    // in red.
    const auto shot = scene.directory() / "window.png";
    const QRect buttons(width - 260, 0, 260, 110);
    QImage image;
    ASSERT_TRUE(waitFor([&] {
        image = grab(display, window, shot);
        return !image.isNull() && countPixels(image, buttons, [](QRgb c) { return c == kStartGreen; }) > 300;
    })) << "the window did not offer Start within 30 s; the app's log ends:\n"
        << tail(*app);
    EXPECT_GT(countPixels(image, {0, 0, 170, 200}, [](QRgb c) { return c == kAccent; }), 1000)
        << "the dashboard's sidebar entry is not selected";
    onDisplay(display, "xdotool mousemove --window " + window + " " + std::to_string(width - 138) + " 52 click 1");
    ASSERT_TRUE(waitFor([&] {
        image = grab(display, window, shot);
        return !image.isNull() && countPixels(image, buttons, [](QRgb c) { return c == kStopRed; }) > 300;
    })) << "Start did not protect within 30 s; the app's log ends:\n"
        << tail(*app);

    // The bell at the toolbar's trailing end opens the alert panel; a block made in the filter's namespace
    // then shows in it.
    onDisplay(display, "xdotool mousemove --window " + window + " " + std::to_string(width - 28) + " 52 click 1");
    const QRect panel(width - kPanelWidth + 8, 90, kPanelWidth - 16, height - 100);
    int before = 0;
    ASSERT_TRUE(waitFor([&] {
        image = grab(display, window, shot);
        const int panelPixels = countPixels(image, panel, [](QRgb c) { return c == 0xFFEEF1F5; });
        before = countPixels(image, panel, darkText);
        return panelPixels > panel.width() * panel.height() / 2;
    })) << "the alert panel did not open";
    EXPECT_EQ(scene.fetch("ads.example.com").exitCode, 7) << "the filter did not refuse the tracker";
    EXPECT_TRUE(waitFor([&] {
        image = grab(display, window, shot);
        return countPixels(image, panel, darkText) > before + 150;
    })) << "the block did not show in the alert panel within 30 s; the app's log ends:\n"
        << tail(*app);

    // A second start brings the first forward and ends at once, leaving one window.
    auto second = ChildProcess::start({TW_STAGED_APP}, environment);
    ASSERT_TRUE(second);
    const std::string said = second->allOutput(FilterScene::kReadyDeadline);
    const int status = second->wait(FilterScene::kReadyDeadline);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << said;
    EXPECT_NE(said.find("already running"), std::string::npos) << said;
    EXPECT_EQ(visibleTarnwickWindows(display).size(), 1u);
    EXPECT_TRUE(app->running()) << "the first app ended";

    // Ctrl+Q quits it (the filter keeps running).
    onDisplay(display, "xdotool windowfocus " + window + " key ctrl+q");
    const int quit = app->wait(FilterScene::kReadyDeadline);
    EXPECT_TRUE(WIFEXITED(quit) && WEXITSTATUS(quit) == 0) << "Ctrl+Q: status " << quit;
    EXPECT_TRUE(visibleTarnwickWindows(display).empty());
    xvfb->signal(SIGTERM);
    xvfb->wait(FilterScene::kReadyDeadline);
}

} // namespace
