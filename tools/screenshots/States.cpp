/*
 * Builds the list of all screenshot states and hands it out by reference. A state writes its
 * fixture into the container first, then its QML is loaded, and a last step drives the shown
 * window through its properties, its invokable methods and the app's shared stores. The list is
 * put together once, on the first call: the states defined here, then the policy, update and map
 * states, with the helper states worked in at the end. Several steps change process-wide objects,
 * such as the firewall status or the log's target, and nothing here puts them back.
 */
#include "tools/screenshots/ScreenshotState.h"

#include "Tarnwick/control/ExtensionManager.h"
#include "Tarnwick/control/Firewall.h"
#include "Tarnwick/screens/monitoring/AboutInfo.h"
#include "Tarnwick/stores/RestrictionSettings.h"
#include "platform/defaults/DefaultsSuite.h"
#include "platform/oslog/OSLog.h"
#include "shared/SharedDefaults.h"
#include "tools/screenshots/Fixtures.h"
#include "tools/screenshots/HelperStates.h"
#include "tools/screenshots/MapStates.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTimer>

namespace tw::screenshots {
namespace {

// Every image and colour of the catalogue, drawn by the theme: the art at a glance in both schemes.
const char* kAssetsQml = R"QML(
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme

ApplicationWindow {
    width: 1100; height: 760
    color: ThemeManager.colors.windowBackground
    Component.onCompleted: ThemeManager.applyPalette(this)
    readonly property var images: [
        "AppIcon", "Set_Tarnwick", "Set_Advert", "Set_Profile", "Set_Crypto", "Set_Phish", "Set_Face", "Set_Dark",
        "Set_Forensic", "Set_Geo", "Set_TikTok", "Set_Homo", "Set_Ransom", "Set_Botnet", "Set_Suspect",
        "Set_Gateway", "Set_Shell", "Set_Execute", "tw_lock", "Tarnwick", "MenuBarIcon",
        "Nav_Dash", "Nav_Exfil", "Nav_Settings", "Nav_Geo", "Nav_Allow", "Nav_Deny",
        "line.3.horizontal.decrease.circle", "checkmark", "bell", "checkmark.circle.fill", "circle",
        "exclamationmark.shield", "lock.shield", "lock.circle.dotted", "arrow.clockwise", "xmark.circle.fill",
        "plus", "trash", "magnifyingglass", "TWTutorial_step1", "TWTutorial_step2", "TWTutorial_step3"]
    readonly property var colorNames: ["AccentColor", "NavColor", "AlertColor", "AlertContent", "AlertHead",
        "AlertText", "color_primary", "color_onBackground_mac", "color_error", "color_secondaryContainer",
        "color_navBackground", "controlBackground", "secondary", "gray", "green", "red", "blue"]
    ColumnLayout {
        anchors.fill: parent; anchors.margins: 16; spacing: 12
        GridLayout {
            columns: 11; columnSpacing: 8; rowSpacing: 6
            Repeater {
                model: images
                ColumnLayout {
                    spacing: 2
                    Layout.preferredWidth: 88
                    AssetImage {
                        Layout.alignment: Qt.AlignHCenter
                        name: modelData
                        width: modelData.startsWith("TWTutorial") ? 88 : 56
                        height: 56
                        Layout.preferredWidth: width; Layout.preferredHeight: height
                    }
                    Label {
                        Layout.preferredWidth: 88; horizontalAlignment: Text.AlignHCenter
                        text: modelData; elide: Text.ElideMiddle; font.pixelSize: 9
                        textFormat: Text.PlainText
                    }
                }
            }
        }
        Flow {
            Layout.fillWidth: true; spacing: 6
            Repeater {
                model: colorNames
                Rectangle {
                    width: 120; height: 44; radius: 6
                    color: ThemeManager.color(modelData)
                    border.color: ThemeManager.colors.separator
                    Label {
                        anchors.centerIn: parent; width: parent.width - 8
                        horizontalAlignment: Text.AlignHCenter; elide: Text.ElideRight
                        text: modelData; font.pixelSize: 10; textFormat: Text.PlainText
                        color: Qt.colorEqual(parent.color, "transparent") || parent.color.hslLightness > 0.55 ? "black" : "white"
                    }
                }
            }
        }
    }
}
)QML";

// A bundle of the state's own beside the container, read by the about window.
void useBundle(const QByteArray& infoJson) {
    // Read when the state runs, not when the list is built, so the bundle lands in the container
    // of that very state.
    const QString root = QString::fromLocal8Bit(qgetenv("TARNWICK_CONTAINER_ROOT")) + "/bundle/Tarnwick.app";
    // Makes the whole chain of directories; opening a file for writing does not create the ones
    // above it.
    QDir().mkpath(root + "/Contents");
    QFile info(root + "/Contents/Info.json");
    if (info.open(QIODevice::WriteOnly)) info.write(infoJson);
    // Closing flushes what was written, so the bundle opened on the next line finds the complete
    // text on disk.
    info.close();
    // Has to happen in the prepare step, before the about window is loaded and asks for its texts.
    app::AboutInfo::setBundleForTesting(platform::Bundle::atPath(root.toStdString()));
}

const char* kAboutQml = R"QML(
import QtQuick
import Tarnwick.App
AboutWindow {}
)QML";

// The rows cover the cases one by one: plain, ticked, locked, the lone "*", and a name too long
// for a window of 520 pixels, which shows how the row shortens it. The values are fixed in the
// model, so no store is needed.
const char* kWidgetsQml = R"QML(
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnwick.Theme
import Tarnwick.Monitoring

ApplicationWindow {
    id: window
    width: 520; height: 330
    color: ThemeManager.colors.windowBackground
    Component.onCompleted: ThemeManager.applyPalette(window)
    ColumnLayout {
        anchors.fill: parent; anchors.margins: 16; spacing: 2
        Repeater {
            model: [
                { value: "ads.example.com", locked: false, selected: false },
                { value: "tracker.example.net", locked: false, selected: true },
                { value: "*.managed-by-console.example.org", locked: true, selected: false },
                { value: "*", locked: true, selected: false },
                { value: "a-very-long-host-name-that-does-not-fit.subdomain.cdn.example.com", locked: false, selected: false }
            ]
            BlockRow {
                Layout.fillWidth: true
                value: modelData.value; isLocked: modelData.locked; isSelected: modelData.selected
            }
        }
        RowLayout {
            spacing: 10; Layout.topMargin: 12
            TWMacButton { title: qsTr("Done"); backgroundColor: ThemeManager.colors.color_navBackground; foregroundColor: ThemeManager.colors.secondary }
            TWMacButton { title: qsTr("Next") }
            TWMacButton { title: qsTr("Close"); isDisabled: true }
            TWIconButton { title: qsTr("Add"); iconName: "plus" }
        }
    }
}
)QML";

// The window gets an object with just what it uses of a log: the entries and a fetchEntries() that
// does nothing, so the fixed lines are not replaced by a real log. One line holds an img tag, to
// show that markup in a log line is drawn as text.
const char* kLogQml = R"QML(
import QtQuick
import Tarnwick.LogView

LogWindow {
    width: 760; height: 460
    logs: QtObject {
        property var entries: [
            "[12/12/26, 23:01:07] [default] Init Tarnwick Filter",
            "[12/12/26, 23:01:07] [default] Successfully loaded the filter configuration",
            "[12/12/26, 23:01:07] [default] Update status shared enabled..",
            "[12/12/26, 23:01:07] [default] Update status reinitializing agent...",
            "[12/12/26, 23:01:08] [default] Client XPC: Connected to the agent",
            "[12/12/26, 23:01:09] [default] Agent: Registering com.tarnwick.macos.agent.client",
            "[12/12/26, 23:04:51] [default] Agent: => Blocked ads.example.com (Advertising) for curl",
            "[12/12/26, 23:05:42] [default] Agent: => Blocked <img src=x> phish.example.net (Phishing) for firefox-esr",
            "[12/12/26, 23:06:10] [default] Refreshing Settings"
        ]
        function fetchEntries() {}
    }
}
)QML";

// The log window over the app's own log store, with the log on standard error: nothing in the journal to show.
const char* kLogStderrQml = R"QML(
import QtQuick
import Tarnwick.LogView

LogWindow {
    width: 760; height: 460
    logs: LogStore {}
}
)QML";

// ---- The main window over the app's real objects and stores, on fixture containers. ----

const char* kMainQml = R"QML(
import QtQuick
import Tarnwick.App
MainWindow {}
)QML";

using fixtures::now;

// The policy states have a function of the same name; both sit in unnamed namespaces, so they do
// not clash when linked.
std::shared_ptr<platform::DefaultsSuite> appSuite() {
    const std::string group = SharedDefaults::groupName("com.tarnwick.macos.agent");
    return platform::DefaultsSuite::open(group, group, platform::ContainerRole::app);
}

// The app's stored event log, as the extension pushes it (oldest first), and a rules download 5 hours ago.
void writeEvents(const std::vector<EventLog>& events) {
    // The age of the rules download is given in seconds: 5 * 3600 = 18,000.
    fixtures::storeAppEventLog(events, 5 * 3600);
}

std::vector<EventLog> typicalLog() {
    // Times are counted back from the moment of the run, so the events look recent whenever the
    // tool is started. The span of 46 hours, 165,600 seconds, stays just under two days.
    return fixtures::eventLog(300, now() - 90, 46 * 3600);
}

QObject* mainApp(QObject* root) {
    return root->property("mainApp").value<QObject*>();
}
// The item must not be null, so each link of a chain has to exist before the next is asked for. A
// property that is absent or holds something else gives null.
QObject* child(QObject* item, const char* property) {
    return item->property(property).value<QObject*>();
}

// The item of a window other than the main one whose object name is `name` (a sheet's content).
QObject* inSheets(const char* name) {
    // Goes through all top-level windows, the main one as well, and takes the first match, so the
    // name looked for should be one the main window does not use. Hidden windows are passed over,
    // as a closed sheet may still exist as an object.
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
        auto* qw = qobject_cast<QQuickWindow*>(w);
        if (!qw || !qw->isVisible()) continue;
        if (QObject* found = qw->findChild<QObject*>(QString::fromLatin1(name))) return found;
    }
    // Also the answer while a sheet is still on its way; search() then does nothing.
    return nullptr;
}

// Belongs in the step after the window is shown, not in prepare: shared() makes the control
// object, and prepare has to run before any of those exist.
void setStatus(app::Firewall::Status status) {
    app::Firewall::shared().setStatus(status);
}

// The states that pick a filter call this first, so that the panel is open when chooseFilter()
// looks for it.
void showAlerts(QObject* root) {
    mainApp(root)->setProperty("showAlerts", true);
}

// The threat type travels as an int inside a QVariant, because a function written in QML takes its
// untyped parameters as QVariant; with Q_ARG(int, ...) the method would not be found.
void chooseFilter(QObject* root, ThreatType type) {
    QObject* alerts = child(child(mainApp(root), "rightBar"), "alertView");
    QMetaObject::invokeMethod(alerts, "chooseFilter", Q_ARG(QVariant, int(type)));
}

// Takes the screen now in the detail area to be the dashboard, so a state must not switch to
// another screen before this call.
void openEvents(QObject* root, ThreatType type) {
    QObject* dashboard = child(child(mainApp(root), "detail"), "item");
    QMetaObject::invokeMethod(dashboard, "openEvents", Q_ARG(QVariant, int(type)));
}

// Changes the text of the sheet's own search bar. Without a visible sheet the call has no effect,
// so it has to wait until the sheet is up.
void search(const QString& text) {
    if (QObject* sheet = inSheets("statsView")) child(sheet, "searchBar")->setProperty("text", text);
}

// Drops the engine, which these steps do not need. A null prepare is kept as an empty function, as
// for a first start, and the step is copied into the lambda because it runs long after this call.
ScreenState mainState(const char* name, const char* description, std::function<void()> prepare,
                      std::function<void(QObject*)> then) {
    return {name, description, std::move(prepare), kMainQml, [then](QQmlApplicationEngine&, QObject* root) {
                if (then) then(root);
            }};
}

} // namespace

// Declared outside the unnamed namespace on purpose: inside it, this would name a different
// function, local to this source, and the linker would find no body for it. The signatures must
// match the definitions exactly.
void appendPolicyStates(std::vector<ScreenState>& states);
std::vector<ScreenState> updateStates(); // UpdateStates.cpp

// The reference stays valid until the program ends, since the list is static and not changed after
// the first call.
const std::vector<ScreenState>& screenStates() {
    // Not const, because more states are appended below. Building the list touches no container;
    // the fixtures are written when a state's own functions run.
    static std::vector<ScreenState> states{
        {"assets", "every image and colour of the catalogue", nullptr, kAssetsQml, nullptr},
        {"widgets", "list rows with their boxes and locks, and the small buttons", nullptr, kWidgetsQml, nullptr},
        {"about", "the about window",
         [] {
             useBundle(R"({"CFBundleName":"Tarnwick","CFBundleShortVersionString":"1.0.0","CFBundleVersion":"318",
                 "NSHumanReadableCopyright":"Copyright \u00a9 2026 Tarnwick.\\\\nAll rights reserved."})");
         },
         kAboutQml, nullptr},
        {"about-missing-build", "the about window of a bundle without a build number",
         [] { useBundle(R"({"CFBundleName":"Tarnwick","CFBundleShortVersionString":"1.0.0"})"); }, kAboutQml, nullptr},
        {"log-export-error", "the log window after an export to a directory failed", nullptr, kLogQml,
         [](QQmlApplicationEngine&, QObject* root) {
             // A directory is made at the very path the export is to write to. Opening a directory
             // as a file fails whatever rights the user has, so the error comes up on any machine.
             const QString blocked = QString::fromLocal8Bit(qgetenv("TARNWICK_CONTAINER_ROOT")) + "/Tarnwick.log";
             QDir().mkpath(blocked);
             QObject* exporter = root->property("view").value<QObject*>()->property("exporter").value<QObject*>();
             // Called on the exporter itself, which skips the file dialog. One line is enough of a
             // log, as the write is meant to fail.
             QMetaObject::invokeMethod(exporter, "exportLog", Q_ARG(QStringList, {QStringLiteral("log")}),
                                       Q_ARG(QUrl, QUrl::fromLocalFile(blocked)));
         }},
        {"log-empty-stderr", "the log window of a program that logs to standard error: why it is empty",
         [] { oslog::forceStderr(true); }, kLogStderrQml, nullptr},
        mainState("dashboard-empty", "first start: no events, the installation guide over the dashboard", nullptr,
                  [](QObject*) { app::ExtensionManager::shared().setShowTutorialDialog(true); }),
        mainState(
            "dashboard-typical", "300 blocks over two days, protected", [] { writeEvents(typicalLog()); },
            [](QObject*) { setStatus(app::Firewall::Status::running); }),
        mainState(
            "header-protected", "status header: protected", [] { writeEvents(typicalLog()); },
            [](QObject*) { setStatus(app::Firewall::Status::running); }),
        mainState(
            "header-unprotected", "status header: unprotected", [] { writeEvents(typicalLog()); },
            [](QObject*) { setStatus(app::Firewall::Status::stopped); }),
        mainState(
            "header-initializing", "status header: initializing, the button disabled",
            [] { writeEvents(typicalLog()); }, [](QObject*) { setStatus(app::Firewall::Status::indeterminate); }),
        mainState(
            "header-start-failed", "Start failed: the filter service is not installed, said under the toolbar",
            [] { writeEvents(typicalLog()); },
            [](QObject*) {
                // A failed start leaves the filter stopped, so the status is set to match the
                // message; the refused change and the failed stop below go with a running filter
                // instead.
                setStatus(app::Firewall::Status::stopped);
                app::Firewall::shared().reportStartFailure("the filter service is not installed on this computer");
            }),
        mainState(
            "header-push-refused", "A change the filter refused, with its reason, said under the toolbar",
            [] { writeEvents(typicalLog()); },
            [](QObject*) {
                // The refusal is reported, not provoked: no broken deny list is stored, and the
                // filter's part is played by this text.
                setStatus(app::Firewall::Status::running);
                app::Firewall::shared().reportPushRefused(
                    "the deny list (BlackListPrefs) cannot be read: the text is not JSON; the filter keeps its "
                    "previous settings");
            }),
        mainState(
            "header-stop-failed", "Stop failed: the filter service did not answer, said under the toolbar",
            [] { writeEvents(typicalLog()); },
            [](QObject*) {
                // The filter goes on running when it could not be stopped, so the header still
                // says protected above the message.
                setStatus(app::Firewall::Status::running);
                app::Firewall::shared().reportStopFailure("the filter service did not answer in time");
            }),
        mainState(
            "header-training", "status header: protected in training mode", [] { writeEvents(typicalLog()); },
            [](QObject*) {
                // Training is a restriction and not a firewall status, so the header's text comes
                // from the two together: training switched on and the filter running.
                app::RestrictionSettings::shared().applyCloud(Restrictions{.training = true});
                setStatus(app::Firewall::Status::running);
            }),
        mainState(
            "startstop-disabled", "the suite's DisableStopStart: Start shown but not pressable",
            [] {
                writeEvents(typicalLog());
                // Written into the suite during prepare, so the value is there before any store
                // reads it. The stopped status set later is what makes the button say Start.
                appSuite()->set(SharedDefaults::DisableStopStartKey, true);
            },
            [](QObject*) { setStatus(app::Firewall::Status::stopped); }),
        mainState("alerts-empty", "the alert panel without events", nullptr,
                  [](QObject* root) {
                      // No prepare step, so the container holds no events; running is set all the
                      // same, to show an empty panel under a working filter.
                      setStatus(app::Firewall::Status::running);
                      showAlerts(root);
                  }),
        mainState(
            "alerts-typical", "the alert panel with 300 events", [] { writeEvents(typicalLog()); },
            [](QObject* root) {
                setStatus(app::Firewall::Status::running);
                showAlerts(root);
            }),
        mainState(
            "alerts-filtered-empty", "the alert panel filtered to a type without events",
            [] { writeEvents(typicalLog()); },
            [](QObject* root) {
                setStatus(app::Firewall::Status::running);
                showAlerts(root);
                // The picture needs a type that the typical log does not contain. If the fixture
                // were given events of this type, the panel would no longer be empty.
                chooseFilter(root, ThreatType::Process);
            }),
        mainState(
            "alerts-menu-open", "the alert panel's filter menu, Phishing chosen", [] { writeEvents(typicalLog()); },
            [](QObject* root) {
                setStatus(app::Firewall::Status::running);
                showAlerts(root);
                // Chosen before the menu opens, so that the open menu already marks Phishing as
                // the current entry.
                chooseFilter(root, ThreatType::Phishing);
                QObject* filter = child(child(child(mainApp(root), "rightBar"), "alertView"), "filterMenu");
                QMetaObject::invokeMethod(filter, "openMenu");
            }),
        mainState(
            "events-10000", "10,000 events pushed: the alert panel and the events sheet at 1,000 rows, searched",
            [] { writeEvents(fixtures::eventLog(10000, now() - 30, 47 * 3600)); },
            [](QObject* root) {
                setStatus(app::Firewall::Status::running);
                showAlerts(root);
                openEvents(root, ThreatType::None);
                // The sheet is a window of its own and may not be visible yet when openEvents()
                // returns. Searching at once could find no sheet and be lost without a sign, so
                // the text is set 300 ms later.
                QTimer::singleShot(300, [] { search(QStringLiteral("ad")); });
            }),
        mainState(
            "untrusted-names", "host names from a hostile network: 253 characters, markup, right-to-left, emoji",
            [] {
                // The ordinary events are dated back from 4,000 seconds ago and the hostile names
                // from 60 seconds ago, so adding the latter at the end keeps the log oldest first,
                // as writeEvents() wants it.
                auto log = fixtures::eventLog(20, now() - 4000, 3600);
                for (auto& e : fixtures::untrustedEvents(now() - 60))
                    log.push_back(e);
                writeEvents(log);
            },
            [](QObject* root) {
                // Both the alert panel and the events sheet are opened, so the names are seen in
                // the two places that list them.
                setStatus(app::Firewall::Status::running);
                showAlerts(root);
                openEvents(root, ThreatType::None);
            }),
    };
    // A static initializer, so the appending happens once however often the function is called,
    // and before the full list below is copied from states. The value itself is never read. The
    // lambda needs no capture, as states is static.
    [[maybe_unused]] static const bool withMore = [] {
        appendPolicyStates(states);
        // The returned vector is a temporary that lives until the loop ends, so its elements can
        // be moved out instead of copied.
        for (auto& state : updateStates())
            states.push_back(std::move(state));
        return true;
    }();
    // A copy of its own: the map states follow those gathered so far, and the helper states are
    // applied to the result. Anything added to states after this line would not reach the caller,
    // so new groups have to be appended above.
    static const std::vector<ScreenState> all = withHelperStates(appendMapStates(states));
    return all;
}

} // namespace tw::screenshots
