// Screenshot states of updates: the application menu's "Check for Updates…" item, enabled and while a check is
// under way, and the "Software Update" window through a check (under way, nothing found, failed, a build that does
// not check) and an update (found, downloading, installing, failed, refused).

#include "tools/screenshots/ScreenshotState.h"

#include "Tarnwick/screens/updates/SoftwareUpdater.h"

#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tw::screenshots {

namespace {

// Each state pairs one of two QML sources with a step that main() runs once the root window is up.
// The menu states give the item's view model a real updater whose feed is a local port. The window
// states use no updater: they call the model through its UpdaterUserDriver interface, as an
// updater would. Steps reach QML properties and functions by string, so a rename there has to be
// made in the C++ too. The update window is created after the model has its first state, and later
// calls change the window already open.
const QString kMenuQml = QStringLiteral(R"(
import QtQuick
import QtQuick.Controls
import Tarnwick.Theme
import Tarnwick.Updates
ApplicationWindow {
    width: 360; height: 200
    color: ThemeManager.colors.windowBackground
    Component.onCompleted: ThemeManager.applyPalette(this)
    property alias checkItem: checkItem
    function openMenu() { menu.popup(16, 8) }
    Menu {
        id: menu
        MenuItem { text: qsTr("About Tarnwick") }
        MenuSeparator {}
        CheckForUpdatesView { id: checkItem }
        MenuSeparator {}
        MenuItem { text: qsTr("Quit Tarnwick") }
    }
}
)");

// As in the app, the update window is built when the updater first has something to show, in that state; later
// states reuse it. The root only holds the model until then.
const QString kWindowQml = QStringLiteral(R"(
import QtQuick
import Tarnwick.Updates
Window {
    id: root
    width: 1; height: 1
    property SoftwareUpdate model: SoftwareUpdate {}
    property Window updateWindow: null
    function openWindow() {
        if (updateWindow) return
        visible = false
        updateWindow = windowComponent.createObject(null, {model: root.model, x: 40, y: 40})
    }
    Component { id: windowComponent; SoftwareUpdateWindow {} }
}
)");

/// A loopback listener that never answers: a check against it stays under way.
int silentListener() {
    // Set up once per process and left open, so that repeated calls give the same port. sin_port
    // stays 0, which lets the kernel pick a free one.
    static int fd = [] {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Nothing calls accept(): the kernel completes connections from the backlog, so a client
        // connects and then waits for bytes that do not come. Without listen() it would be refused
        // at once and the check would end.
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) return -1;
        return s;
    }();
    sockaddr_in a{};
    socklen_t length = sizeof a;
    // getsockname() tells which port the kernel chose. It comes in network byte order: port 40000
    // (0x9C40) would read as 16540 (0x409C) on a little-endian machine without ntohs(). A result
    // of 0 means there is no listener.
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    return ntohs(a.sin_port);
}

// Fills the updater's installer argument without touching the system: an install fails straight
// away, before installFiles() returns.
class NoInstaller final : public platform::PackageInstaller {
public:
    void installFiles(std::vector<std::filesystem::path>, platform::InstallCompletion completion) override {
        completion(platform::InstallError{platform::InstallError::Reason::failed, "not here"});
    }
};

app::SoftwareUpdater* updaterFor(QObject* parent) {
    // Static, so the directory outlasts the updater that is given its path; it is removed when the
    // process ends.
    static QTemporaryDir cache;
    platform::UpdaterConfiguration c;
    c.feedURL = "https://127.0.0.1:" + std::to_string(silentListener()) + "/appcast.xml";
    c.publicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    c.currentVersion = "318";
    c.cacheDirectory = cache.path().toStdString();
    // The parent owns the updater and deletes it with itself; callers keep a plain pointer.
    return new app::SoftwareUpdater(c, std::make_unique<NoInstaller>(), nullptr, false, parent);
}

// The order matters: the view model gets its updater first, then the check starts, and the menu
// opens last, so that the item comes up in the state to be shown.
void showMenu(QObject* root, bool checking) {
    auto* updater = updaterFor(root);
    QObject* item = root->property("checkItem").value<QObject*>();
    item->property("checkForUpdatesViewModel").value<QObject*>()->setProperty("updater", QVariant::fromValue(updater));
    // The check has to be still under way when main() grabs the screen 900 ms later, hence the
    // silent feed.
    if (checking) updater->checkForUpdates();
    QMetaObject::invokeMethod(root, "openMenu");
}

// Works for roots made from kWindowQml, which have a "model" property. For another root the cast
// gives null, and the callers use the result without testing it.
platform::UpdaterUserDriver* driver(QObject* root) {
    return qobject_cast<app::SoftwareUpdate*>(root->property("model").value<QObject*>());
}

/// Builds the update window in the state the model is in, as the app does when the window is first needed.
void openWindow(QObject* root) {
    // The QML function does nothing if the window exists. Otherwise it hides the root first, and
    // as grabVisibleWindows() skips hidden windows, the picture holds the update window alone.
    QMetaObject::invokeMethod(root, "openWindow");
}

void offer(QObject* root) {
    platform::AppcastItem item;
    item.version = "402";
    item.shortVersion = "1.1.0";
    item.releaseNotes = "What is new in 1.1.0:\n"
                        "- Blocked countries can be chosen on the map.\n"
                        "- The alert panel keeps its place while events stream in.\n"
                        "- Fixes a crash when a rules file was cut short.";
    // The user's choice is dropped, so no download follows from it; the states that go further
    // make the later driver calls themselves.
    driver(root)->showUpdateFound(item, [](platform::UpdateChoice) {});
    openWindow(root);
}

/// Install answered: the download runs to its end and the package manager takes over.
void install(QObject* root) {
    // The offer comes first, so that there is an update for "install" to answer and a window to
    // show what follows.
    offer(root);
    QMetaObject::invokeMethod(root->property("model").value<QObject*>(), "install");
    // Received and expected bytes are equal, which makes the download complete (100 %) before
    // installing is shown.
    driver(root)->showDownloadProgress(23592960, 23592960);
    driver(root)->showInstalling();
}

} // namespace

// The name is what --state looks up, and findState() takes the first match, so names must differ.
// The nullptr is the prepare step, which these states do not need; the lambda runs after the
// window is shown.
std::vector<ScreenState> updateStates() {
    return {
        {"updates-menu-enabled", "the application menu: Check for Updates… enabled", nullptr, kMenuQml,
         [](QQmlApplicationEngine&, QObject* root) { showMenu(root, false); }},
        {"updates-menu-disabled", "the application menu while a check is under way: Check for Updates… disabled",
         nullptr, kMenuQml, [](QQmlApplicationEngine&, QObject* root) { showMenu(root, true); }},
        {"updates-found", "Software Update: a new version with its release notes, Install and Later", nullptr,
         kWindowQml, [](QQmlApplicationEngine&, QObject* root) { offer(root); }},
        {"updates-downloading", "Software Update: the download at 40 %", nullptr, kWindowQml,
         [](QQmlApplicationEngine&, QObject* root) {
             offer(root);
             // 9437184 of 23592960 bytes is 0.4, the 40 % of the description.
             driver(root)->showDownloadProgress(9437184, 23592960);
         }},
        {"updates-installing", "Software Update: installing, after Install and a finished download", nullptr,
         kWindowQml, [](QQmlApplicationEngine&, QObject* root) { install(root); }},
        {"updates-failed", "Software Update: the update failed (bad signature)", nullptr, kWindowQml,
         [](QQmlApplicationEngine&, QObject* root) {
             // The offer opens the window, so the error replaces its contents as it would after a
             // failed download.
             offer(root);
             driver(root)->showUpdateError(
                 {platform::UpdaterError::Kind::signature, "The downloaded update is not signed with this app's key.",
                  "The update's signature is not valid: The signature does not match the package."});
         }},
        {"updates-install-refused", "Software Update: the package manager refused authentication while installing",
         nullptr, kWindowQml,
         [](QQmlApplicationEngine&, QObject* root) {
             // Goes through the whole install first, so that the refusal arrives while the model
             // is installing.
             install(root);
             driver(root)->showUpdateError({platform::UpdaterError::Kind::install, "Authentication was refused.",
                                            "org.freedesktop.PackageKit.Transaction: Not authorized"});
         }},
        {"updates-checking", "Software Update: a check the user asked for, under way, with Cancel", nullptr, kWindowQml,
         [](QQmlApplicationEngine&, QObject* root) {
             // The empty function stands for cancelling: there is no real check to stop.
             driver(root)->showCheckingForUpdates([] {});
             openWindow(root);
         }},
        {"updates-not-found", "Software Update: the check found nothing newer", nullptr, kWindowQml,
         [](QQmlApplicationEngine&, QObject* root) {
             // The window opens on the check and then changes to the result, so this state also
             // goes through the window's change from one to the other.
             driver(root)->showCheckingForUpdates([] {});
             openWindow(root);
             driver(root)->showUpdateNotFound();
         }},
        {"updates-check-failed", "Software Update: the check could not reach the update server", nullptr, kWindowQml,
         [](QQmlApplicationEngine&, QObject* root) {
             driver(root)->showCheckingForUpdates([] {});
             openWindow(root);
             // The error is made up here, and no host is looked up.
             driver(root)->showUpdateError({platform::UpdaterError::Kind::feed,
                                            "The update server could not be reached.",
                                            "Could not resolve host: updates.invalid"});
         }},
        {"updates-unavailable", "Software Update: a build without an update feed or key", nullptr, kWindowQml,
         [](QQmlApplicationEngine&, QObject* root) {
             // No check comes before this: the window is built directly in the unavailable state.
             driver(root)->showUpdatesUnavailable();
             openWindow(root);
         }},
    };
}

} // namespace tw::screenshots
