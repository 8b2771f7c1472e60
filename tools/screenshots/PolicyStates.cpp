// Screenshot states of the policy screens: feature switches, the allow and deny lists with their dialogs, and the
// blocked countries with the country picker, each over the app's real stores on a fixture container.

#include "Tarnwick/stores/AppSettings.h"
#include "Tarnwick/stores/GeoRules.h"
#include "Tarnwick/stores/RestrictionSettings.h"
#include "platform/defaults/DefaultsSuite.h"
#include "shared/SharedDefaults.h"
#include "tools/screenshots/ScreenshotState.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QTimer>
#include <QWindow>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace tw::screenshots {
namespace {

// Names no screen of its own, so one text serves all the states here: each picks its screen
// afterwards through show().
const char* kMainQml = R"QML(
import QtQuick
import Tarnwick.App
import Tarnwick.Monitoring
MainWindow {}
)QML";

// The sidebar's targets, as the main window numbers them.
enum Screen { Settings = 2, Geofence = 3, Allow = 4, Deny = 5 };

// Opened from the prepare steps, when the container root already names the state's fresh
// directory; a suite opened at program start would come too early for that.
std::shared_ptr<platform::DefaultsSuite> appSuite() {
    const std::string group = SharedDefaults::groupName("com.tarnwick.macos.agent");
    return platform::DefaultsSuite::open(group, group, platform::ContainerRole::app);
}

struct Entry {
    std::string value;
    std::string type; // "domain" or "macos"
    // Left out of a braced row, it stays false and the entry is the user's own; true marks one the
    // console set.
    bool managed = false;
};

// Writes the whole list as one JSON text under the key, not as a native array. The row
// {"intranet.example.corp", "domain", true} becomes
// {"domain":"intranet.example.corp","managed":true,"title":"","type":"domain"}. The value goes
// under "domain" for a process too; "type" tells the two apart.
void storeList(const char* key, const std::vector<Entry>& entries) {
    auto rows = nlohmann::json::array();
    // Each inner pair starts with a string, so the json library builds an object of four members
    // from the list rather than an array of pairs.
    for (const auto& e : entries)
        rows.push_back({{"domain", e.value}, {"type", e.type}, {"managed", e.managed}, {"title", ""}});
    appSuite()->set(key, rows.dump());
}

// A typical user's lists: own entries, the console's, and the "*" that allows everything.
void storeLists() {
    storeList(SharedDefaults::AllowRulesKey, {{"news.example.org", "domain"},
                                              {"*.updates.example.com", "domain"},
                                              {"192.0.2.0/24", "domain"},
                                              {"intranet.example.corp", "domain", true},
                                              {"*", "domain"},
                                              {"backup agent", "macos"},
                                              {"zoom.us", "macos", true}});
    // Two of these names are typed again by other states: ads.example.com in the allow dialog, for
    // the conflict between the lists, and tracker.example.net in the deny dialog, for the
    // duplicate.
    storeList(SharedDefaults::DenyRulesKey, {{"ads.example.com", "domain"},
                                             {"tracker.example.net", "domain"},
                                             {"telemetry.example.io", "domain", true},
                                             {"nc", "macos"},
                                             {"telnet", "macos"},
                                             {"ftp client", "macos"},
                                             {"miner.daemon", "macos", true}});
}

// Null passes through a chain of calls, and a property that does not exist or holds something else
// gives null too. Code that calls a method on the result needs the object to be there.
QObject* child(QObject* item, const char* property) { return item ? item->property(property).value<QObject*>() : nullptr; }
QObject* mainApp(QObject* root) { return child(root, "mainApp"); }
// The answer changes with the screen shown, so it is looked up anew after show() and not kept
// across a switch.
QObject* detail(QObject* root) { return child(child(mainApp(root), "detail"), "item"); }

// The states read detail() straight after this call, so they count on the new screen being in
// place when setProperty returns.
void show(QObject* root, Screen screen) { mainApp(root)->setProperty("selectedView", int(screen)); }

// Fields the caller does not name keep the defaults of Restrictions, so a state spells out just
// the lock it is about.
void restrict(Restrictions restrictions) { app::RestrictionSettings::shared().applyCloud(restrictions); }

// The block of the list screen shown: "domainBlock" or "processBlock".
QObject* blockView(QObject* root, const char* which) { return child(detail(root), which); }
// The object behind the view: ticking and opening the add dialog are invoked here, while the
// dialogs themselves are properties of the view.
QObject* block(QObject* root, const char* which) { return child(blockView(root, which), "block"); }

// Invoked by name, since the block is known here as a plain QObject. The value must be the entry's
// text as storeLists() wrote it, and the argument type must match the method's parameter, or Qt
// does not make the call.
void tick(QObject* root, const char* which, const QString& value) {
    QMetaObject::invokeMethod(block(root, which), "toggle", Q_ARG(QString, value));
}

// Opens the add dialog of a block and, unless `text` is null, types it and presses Confirm.
void enter(QObject* root, const char* which, const QString& text, bool confirm) {
    QMetaObject::invokeMethod(block(root, which), "openAddDialog");
    QObject* form = child(child(blockView(root, which), "entryDialog"), "form");
    // Set as a property, not typed key by key, and set for a null text as well, which is how
    // entry-empty comes to confirm an empty field. Whether Confirm follows depends on the flag
    // alone.
    form->setProperty("capturedValue", text);
    if (confirm) QMetaObject::invokeMethod(form, "confirm");
}

// Fits a step that needs just the root object to the signature of afterShown. Both functions may
// be null: a null prepare is handed on as an empty function, a null step is skipped.
ScreenState state(const char* name, const char* description, std::function<void()> prepare,
                  std::function<void(QObject*)> then) {
    return {name, description, std::move(prepare), kMainQml, [then](QQmlApplicationEngine&, QObject* root) {
                if (then) then(root);
            }};
}

// The steps run long after this call has returned. The text is copied into the lambda, but the
// block's name is copied as a pointer, so pass a string literal.
ScreenState entryState(const char* name, const char* description, Screen screen, const char* which, QString text) {
    return state(name, description, storeLists, [=](QObject* root) {
        show(root, screen);
        enter(root, which, text, true);
    });
}

// Keys as a person presses them, delivered to the window's focused item (the dialogs' fields and lists).
void pressKey(QObject* root, int key, const QString& text = {}) {
    // A root that is no window gets no keys, and the call returns without a word.
    auto* window = qobject_cast<QWindow*>(root);
    if (!window) return;
    // sendEvent delivers before it returns, so the events can live on the stack and one key is
    // handled before the next is sent. The text stays empty for keys that type nothing, such as
    // Down.
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(window, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(window, &release);
}

// Letters only.
void typeKeys(QObject* root, const QString& text) {
    // The key code is counted from A: for "s" it is Key_A + 18, which is Key_S. Any other
    // character would land outside the letter keys. The text sent along keeps the case it was
    // given in.
    for (const QChar c : text)
        pressKey(root, Qt::Key_A + (c.toLower().unicode() - u'a'), QString(c));
}

// Opens the picker from the geofence screen and, once it is open, types the search and presses the keys.
void drivePicker(QObject* root, const QString& search, std::vector<int> keys) {
    show(root, Geofence);
    child(detail(root), "vm")->setProperty("dialogVisible", true);
    // Keys go to whatever has the focus, so they wait 200 ms for the dialog to open. This function
    // returns before that; the lambda holds copies of the search and the keys, and the timer is
    // dropped if the root goes away first.
    QTimer::singleShot(200, root, [=] {
        typeKeys(root, search);
        for (const int key : keys)
            pressKey(root, key);
    });
}

// Reaches the same dialog as drivePicker(), but sets the search and the pick as properties, so the
// picture does not depend on focus or key handling.
void openPicker(QObject* root, const QString& search, const QString& pick) {
    show(root, Geofence);
    QObject* vm = child(detail(root), "vm");
    vm->setProperty("dialogVisible", true);
    // The picker clears its pick when it opens; search and pick once it is open.
    QTimer::singleShot(200, vm, [=] {
        // The search comes first, so that the pick is made in the list already narrowed: "land",
        // then "fi". An empty pick leaves the selection alone.
        vm->setProperty("searchGeographyText", search);
        if (!pick.isEmpty()) child(child(detail(root), "picker"), "countries")->setProperty("selection", pick);
    });
}

} // namespace

// States without a prepare step start on a container with no lists written, which is what the
// first-start pictures need. The order here is the order in which the tool lists them.
void appendPolicyStates(std::vector<ScreenState>& states) {
    const std::vector<ScreenState> policy{
        state("settings", "feature settings: thirteen switches by English title", nullptr,
              [](QObject* root) { show(root, Settings); }),
        state("settings-managed", "feature settings: Advertising switched on by the console (locked), Botnets off",
              nullptr,
              [](QObject* root) {
                  // The source is what sets the two switches apart: the managed one appears
                  // locked, the local one does not. Both are stored before the screen is shown.
                  app::AppSettings::shared().storeSetting(AppSetting::advertising, true, RuleSource::managedSetting);
                  app::AppSettings::shared().storeSetting(AppSetting::botnet, false, RuleSource::localSetting);
                  show(root, Settings);
              }),
        state("allow-rows", "allow list: the user's entries, the console's (locked) and \"*\" (locked)", storeLists,
              [](QObject* root) { show(root, Allow); }),
        state("allow-selection", "allow list: two domains and a process ticked", storeLists,
              [](QObject* root) {
                  // The screen must be shown first, because tick() finds the blocks through it.
                  show(root, Allow);
                  tick(root, "domainBlock", "news.example.org");
                  tick(root, "domainBlock", "192.0.2.0/24");
                  tick(root, "processBlock", "backup agent");
              }),
        state("allow-confirm", "allow list: \"Are you sure?\" before two domains are removed", storeLists,
              [](QObject* root) {
                  show(root, Allow);
                  tick(root, "domainBlock", "news.example.org");
                  tick(root, "domainBlock", "192.0.2.0/24");
                  // Opened directly on the view and left unanswered, so both domains are still in
                  // the list behind the question.
                  QMetaObject::invokeMethod(child(blockView(root, "domainBlock"), "confirmDialog"), "open");
              }),
        state("allow-locked", "allow list locked by the administrator: Add disabled, \"Centrally Managed\"",
              storeLists,
              [](QObject* root) {
                  // The lock is in force before the screen is made, so the screen never appears
                  // unlocked.
                  restrict({.allowLock = true});
                  show(root, Allow);
              }),
        state("deny-processes", "deny list: domains and processes, the console's locked", storeLists,
              [](QObject* root) { show(root, Deny); }),
        state("entry-dialog", "the add dialog of the deny list's domains, a name typed", storeLists,
              [](QObject* root) {
                  show(root, Deny);
                  enter(root, "domainBlock", QStringLiteral("metrics.example"), false);
              }),
        entryState("entry-empty", "add dialog: Confirm with nothing typed", Deny, "domainBlock", QString()),
        entryState("entry-invalid-domain", "add dialog: a domain that is no domain", Deny, "domainBlock",
                   QStringLiteral("not a domain")),
        entryState("entry-deny-listed", "allow dialog: a name the deny list holds", Allow, "domainBlock",
                   QStringLiteral("ads.example.com")),
        entryState("entry-duplicate", "deny dialog: a domain already listed", Deny, "domainBlock",
                   QStringLiteral("tracker.example.net")),
        state("entry-unicode-listed",
              "deny list: names typed in another script listed as typed, the add dialog open with another one",
              storeLists,
              [](QObject* root) {
                  // The first two names are confirmed and become rows; the third is typed but not
                  // confirmed, which leaves the dialog open over the list for the picture.
                  show(root, Deny);
                  enter(root, "domainBlock", QString::fromUtf8("münchen.example"), true);
                  enter(root, "domainBlock", QString::fromUtf8("*.köln.example"), true);
                  enter(root, "domainBlock", QString::fromUtf8("straße.example"), false);
              }),
        entryState("entry-unicode-refused", "add dialog: a name with a character no host name holds", Deny,
                   "domainBlock", QString::fromUtf8("münchen!.example")),
        entryState("entry-part-too-long", "add dialog: a part of 62 letters, 69 characters in its ASCII form", Deny,
                   "domainBlock",
                   QString::fromUtf8("rinderkennzeichnungsüberwachungsaufgabenübertragungsgesetzbüro.example")),
        state("entry-unicode-duplicate", "add dialog: the ASCII form of a name listed in another script", storeLists,
              [](QObject* root) {
                  // Both texts are the same host name: xn--mnchen-3ya is the ASCII form of
                  // münchen. The capitals in the second make the duplicate differ in case as well
                  // as in script.
                  show(root, Deny);
                  enter(root, "domainBlock", QString::fromUtf8("münchen.example"), true);
                  enter(root, "domainBlock", QStringLiteral("XN--MNCHEN-3YA.example"), true);
              }),
        entryState("entry-short-process", "process dialog: a two-character name", Deny, "processBlock",
                   QStringLiteral("ab")),
        entryState("entry-special-process", "process dialog: a name with a slash", Deny, "processBlock",
                   QStringLiteral("bin/evil")),
        state("geofence-defaults", "blocked countries on a first start: five, by name", nullptr,
              [](QObject* root) { show(root, Geofence); }),
        state("geofence-managed-locked",
              "blocked countries: the console's Germany and France (locked), the list locked, China ticked", nullptr,
              [](QObject* root) {
                  // The console's countries and the lock are applied before the screen is shown;
                  // the tick comes last because it is invoked on the screen's own vm.
                  app::GeoRules::shared().applyCloudGeography({"de", "fr"});
                  restrict({.geographyLock = true});
                  show(root, Geofence);
                  QMetaObject::invokeMethod(child(detail(root), "vm"), "toggle", Q_ARG(QString, QStringLiteral("cn")));
              }),
        state("picker-all", "country picker: every country not blocked", nullptr,
              [](QObject* root) { openPicker(root, QString(), QString()); }),
        state("picker-search", "country picker: searched for \"GER\"", nullptr,
              [](QObject* root) { openPicker(root, QStringLiteral("GER"), QString()); }),
        state("picker-selection", "country picker: searched for \"land\", Finland picked", nullptr,
              [](QObject* root) { openPicker(root, QStringLiteral("land"), QStringLiteral("fi")); }),
        state("picker-no-match", "country picker: a search that matches nothing", nullptr,
              [](QObject* root) { openPicker(root, QStringLiteral("qz"), QString()); }),
        state("picker-keys-swe", "country picker by keys: \"swe\" typed, Return: Sweden picked", nullptr,
              [](QObject* root) { drivePicker(root, QStringLiteral("swe"), {Qt::Key_Return}); }),
        state("picker-keys-arrows", "country picker by keys: \"land\" typed, Down four times: the fifth row current",
              nullptr,
              [](QObject* root) {
                  // The first row is current after the search, so four steps down reach row 1 + 4
                  // = 5. The focus stays in the search field, as no Tab is sent.
                  drivePicker(root, QStringLiteral("land"), {Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Down});
              }),
        state("picker-keys-space", "country picker by keys: \"land\", Tab to the list, Down twice, Space: picked",
              nullptr,
              [](QObject* root) {
                  // Unlike the state before, Tab moves the focus to the list first, so that Space
                  // picks the current row instead of adding a blank to the search.
                  drivePicker(root, QStringLiteral("land"), {Qt::Key_Tab, Qt::Key_Down, Qt::Key_Down, Qt::Key_Space});
              }),
        state("picker-keys-aland", "country picker by keys: \"aland\" typed finds Åland Islands", nullptr,
              [](QObject* root) { drivePicker(root, QStringLiteral("aland"), {}); }),
    };
    // Added behind what the caller already has, so states listed earlier keep their places.
    states.insert(states.end(), policy.begin(), policy.end());
}

} // namespace tw::screenshots
