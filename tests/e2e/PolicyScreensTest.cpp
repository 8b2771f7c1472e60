// The policy screens over the whole system: the app's main window (this program, placed in its bundle tree as
// "Tarnwick", drawn off screen) edits the lists and countries through its screens, and the real extension in the
// e2e scene's namespace refuses or lets through the next connection accordingly. A stopped extension does not
// hold the screens up: the dialog closes and the row is listed at once, and the verdict follows once it runs again.
// What a person types is what the extension gets: names in any script, in any case, with spaces or a trailing
// dot, and the process names Linux programs carry.

#include "Tarnwick/screens/policy/PolicyScreens.h"
#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/screens/app/AppScene.h"
#include "Tarnwick/screens/monitoring/DetailToolbarVM.h"
#include "Tarnwick/screens/monitoring/StopStartController.h"
#include "Tarnwick/screens/policy/AppTranslator.h"
#include "Tarnwick/screens/theme/ScreensEngine.h"
#include "tests/Tarnwick/control/ControlScene.h"
#include "tests/e2e/FilterScene.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>

using namespace tw::app;

namespace {

constexpr int kWaitMs = 30000; // a start-up or verdict wait: generous for a busy machine

QObject* child(QObject* item, const char* property) {
    return item ? item->property(property).value<QObject*>() : nullptr;
}

} // namespace

class PolicyScreensTest : public QObject {
    Q_OBJECT

    QObject* m_mainApp = nullptr;

    QObject* show(int screen) {
        m_mainApp->setProperty("selectedView", screen);
        return child(child(m_mainApp, "detail"), "item");
    }
    /// A block of the list screen shown: its view (with the dialogs) and its model.
    static QObject* blockView(QObject* screen, const char* which) { return child(screen, which); }
    static QObject* block(QObject* screen, const char* which) { return child(blockView(screen, which), "block"); }

    /// Types `text` into the block's add dialog and confirms; whether the dialog closed at once.
    static bool add(QObject* screen, const char* which, const QString& text) {
        QMetaObject::invokeMethod(block(screen, which), "openAddDialog");
        QObject* dialog = child(blockView(screen, which), "entryDialog");
        QObject* form = child(dialog, "form");
        if (!dialog->property("shown").toBool()) return false;
        form->setProperty("capturedValue", text);
        QMetaObject::invokeMethod(dialog, "confirm");
        return !dialog->property("shown").toBool();
    }
    static QStringList rows(QObject* screen, const char* which, int role = Qt::UserRole + 2) {
        auto* model = block(screen, which)->property("rows").value<QAbstractItemModel*>();
        QStringList out;
        for (int i = 0; i < model->rowCount(); ++i)
            out << model->index(i, 0).data(role).toString();
        return out;
    }
    /// The texts the rows show.
    static QStringList shownRows(QObject* screen, const char* which) { return rows(screen, which, Qt::DisplayRole); }
    /// Types `text` into the block's add dialog and confirms; the refusal shown, after which the dialog is
    /// dismissed ("" when the entry was taken).
    static QString refusal(QObject* screen, const char* which, const QString& text) {
        QMetaObject::invokeMethod(block(screen, which), "openAddDialog");
        QObject* dialog = child(blockView(screen, which), "entryDialog");
        QObject* form = child(dialog, "form");
        form->setProperty("capturedValue", text);
        QMetaObject::invokeMethod(dialog, "confirm");
        if (!dialog->property("shown").toBool()) return {};
        const QString message = form->property("validationMessage").toString();
        QMetaObject::invokeMethod(form, "dismiss");
        return message;
    }

    /// The deny screen's entry table: each accepted entry refuses its host or program until it is removed
    /// again; each refused one changes nothing.
    void typedEntriesDecide(tw::e2e::FilterScene& scene, QObject* deny) {
        using tw::e2e::FilterScene;
        const QString munich = QString::fromUtf8("münchen.example");
        const std::string munichTyped = munich.toStdString();
        const QString munichAscii = QString::fromLatin1(FilterScene::kUnicodeHost.name);
        struct DomainCase {
            const char* name;
            QString typed;
            QString shown;  // the row's text
            QString stored; // what the extension gets
            std::string fetched;
            std::string eventHost;
            QString duplicate; // typed while the entry is listed: refused as a duplicate
        };
        const DomainCase domains[] = {
            {"Unicode", munich, munich, munichAscii, munichTyped, FilterScene::kUnicodeHost.name,
             QStringLiteral("xn--mnchen-3ya.example")},
            {"punycode", munichAscii, munichAscii, munichAscii, munichTyped, FilterScene::kUnicodeHost.name,
             QString::fromUtf8("MÜNCHEN.example")},
            {"case, spaces and a trailing dot", QStringLiteral("  News.Example.  "), QStringLiteral("news.example"),
             QStringLiteral("news.example"), "news.example", "news.example", QStringLiteral("NEWS.example")},
        };
        for (const auto& c : domains) {
            QCOMPARE(scene.fetch(c.fetched).exitCode, 0);
            const std::size_t before = scene.events().size();
            QElapsedTimer sinceConfirm;
            sinceConfirm.start();
            QVERIFY2(add(deny, "domainBlock", c.typed), c.name);
            QVERIFY2(shownRows(deny, "domainBlock").contains(c.shown), c.name);
            QCOMPARE(rows(deny, "domainBlock"), QStringList{c.stored});
            QCOMPARE(refusal(deny, "domainBlock", c.duplicate), QStringLiteral("Duplicate rules are not permitted"));
            QVERIFY2(FilterScene::waitUntil([&] { return scene.fetch(c.fetched).exitCode == 7; }), c.name);
            std::printf("policy screens: %s entry, Confirm to the first refused fetch: %lld ms\n", c.name,
                        static_cast<long long>(sinceConfirm.elapsed()));
            const auto events = scene.waitForEvents(before + 1);
            QVERIFY2(events.size() > before && events.back().hostname == c.eventHost,
                     tw::e2e::describe(events).c_str());
            remove(deny, "domainBlock", c.stored);
            QVERIFY2(FilterScene::waitUntil([&] { return scene.fetch(c.fetched).exitCode == 0; }), c.name);
        }

        // What has no ASCII form is refused with the reason, and nothing reaches the extension.
        const QString label63(63, u'a');
        const struct {
            const char* name;
            QString typed;
            QString message;
        } refused[] = {
            {"over-long part", label63 + "a.example", "Each part of a domain name can have at most 63 characters"},
            {"over-long name", label63 + "." + label63 + "." + label63 + "." + QString(62, u'b'),
             "Domain names can have at most 253 characters"},
            {"a character no name holds", QString::fromUtf8("münchen!.example"),
             QString::fromUtf8("Domain names cannot include “!”")},
        };
        for (const auto& c : refused)
            QCOMPARE(refusal(deny, "domainBlock", c.typed), c.message);
        QCOMPARE(rows(deny, "domainBlock"), QStringList{});

        // Programs named as Linux names them: a copy of curl under each name is refused, curl itself is not.
        const auto bin = scene.directory() / "bin";
        std::filesystem::create_directories(bin);
        for (const char* program : {"firefox-esr", "python3_x", "g++"}) {
            const auto path = bin / program;
            std::filesystem::copy_file("/usr/bin/curl", path, std::filesystem::copy_options::overwrite_existing);
            const std::size_t before = scene.events().size();
            QVERIFY2(add(deny, "processBlock", QString::fromLatin1(program)), program);
            QVERIFY2(FilterScene::waitUntil([&] { return scene.fetch("news.example", path).exitCode == 7; }), program);
            QCOMPARE(scene.fetch("news.example").exitCode, 0);
            const auto events = scene.waitForEvents(before + 1);
            QVERIFY2(events.size() > before && events[before].processName == std::optional<std::string>(program),
                     tw::e2e::describe(events).c_str());
            remove(deny, "processBlock", QString::fromLatin1(program));
            QVERIFY2(FilterScene::waitUntil([&] { return scene.fetch("news.example", path).exitCode == 0; }), program);
        }
    }
    static void remove(QObject* screen, const char* which, const QString& value) {
        QMetaObject::invokeMethod(block(screen, which), "toggle", Q_ARG(QString, value));
        int removed = 0;
        QMetaObject::invokeMethod(block(screen, which), "removeSelected", Q_RETURN_ARG(int, removed));
        QCOMPARE(removed, 1);
    }

private slots:
    void initTestCase() {
        if (auto why = tw::e2e::FilterScene::unavailableReason()) QSKIP(why->c_str());
    }

    void theScreensDecideTheNextConnection() {
        tw::e2e::FilterScene scene; // points this process's bus and containers at the scene
        QVERIFY2(scene.ok(), scene.error().c_str());
        qputenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (scene.directory() / "no-session-bus").string()).c_str());
        tw::test::AppLines lines;
        const pid_t daemon = scene.startDaemon({}, false); // running, filter configuration off: Start turns it on

        startAppObjects();
        installAppTranslator();
        registerPolicyScreens();
        QQmlApplicationEngine engine;
        setUpScreensEngine(engine);
        engine.load(mainWindowSource());
        QVERIFY2(!engine.rootObjects().isEmpty(), "the main window was not built");
        QObject* window = engine.rootObjects().first();
        m_mainApp = child(window, "mainApp");
        auto* button = window->findChild<StopStartController*>();
        auto* toolbar = window->findChild<DetailToolbarVM*>();
        QVERIFY(m_mainApp && button && toolbar);
        QTRY_VERIFY2_WITH_TIMEOUT(!lines.startingWith("Successfully loaded the filter configuration").empty(),
                                  "the filter configuration did not load", kWaitMs);
        button->press();
        QTRY_VERIFY2_WITH_TIMEOUT(toolbar->headerLabel() == QStringLiteral("Protected"), "Start did not protect",
                                  kWaitMs);
        QTRY_VERIFY2_WITH_TIMEOUT(scene.daemonLog().find("/Library/Filters/tarnwick_allow.amc") != std::string::npos,
                                  "the extension did not load the rules files", kWaitMs);
        QTRY_VERIFY2_WITH_TIMEOUT(lines.contains("Shared defaults updated: 1"), "the app did not reach the extension",
                                  kWaitMs);

        // A host of the sample filters' Advertising list is refused; allowed on the allow screen, it connects.
        QCOMPARE(scene.fetch("ads.example.com").exitCode, 7);
        QObject* allow = show(4);
        QVERIFY(allow);
        QElapsedTimer sinceConfirm;
        sinceConfirm.start();
        QVERIFY2(add(allow, "domainBlock", QStringLiteral("ads.example.com")), "the allow dialog did not close");
        QCOMPARE(rows(allow, "domainBlock"), QStringList{"ads.example.com"});
        QVERIFY2(tw::e2e::FilterScene::waitUntil([&] { return scene.fetch("ads.example.com").exitCode == 0; }),
                 "an allowed host is still refused");
        std::printf("policy screens: Confirm to the first connecting fetch: %lld ms\n",
                    static_cast<long long>(sinceConfirm.elapsed()));
        // Removed again, it is refused again.
        remove(allow, "domainBlock", QStringLiteral("ads.example.com"));
        QVERIFY2(tw::e2e::FilterScene::waitUntil([&] { return scene.fetch("ads.example.com").exitCode == 7; }),
                 "a host taken off the allow list still connects");

        // With the extension stopped, the deny screen does not wait for it.
        QCOMPARE(scene.fetch("news.example").exitCode, 0);
        QObject* deny = show(5);
        QVERIFY(deny);
        QCOMPARE(::kill(daemon, SIGSTOP), 0);
        const bool closed = add(deny, "domainBlock", QStringLiteral("news.example"));
        const QStringList listed = rows(deny, "domainBlock");
        QCOMPARE(::kill(daemon, SIGCONT), 0);
        QVERIFY2(closed, "the deny dialog waited for a stopped extension");
        QCOMPARE(listed, QStringList{"news.example"});
        QVERIFY2(tw::e2e::FilterScene::waitUntil([&] { return scene.fetch("news.example").exitCode == 7; }),
                 "a denied host still connects once the extension runs again");
        remove(deny, "domainBlock", QStringLiteral("news.example"));
        QVERIFY2(tw::e2e::FilterScene::waitUntil([&] { return scene.fetch("news.example").exitCode == 0; }),
                 "a host taken off the deny list is still refused");

        // A process name on the deny screen's process block refuses that program's next connection. The
        // extension records the block after it refused the connection: its event is waited for.
        QVERIFY2(add(deny, "processBlock", QStringLiteral("curl")), "the process dialog did not close");
        QVERIFY2(tw::e2e::FilterScene::waitUntil([&] { return scene.fetch("news.example").exitCode == 7; }),
                 "curl on the process deny list still connects");
        std::optional<tw::EventLog> processBlock;
        const bool recorded = tw::e2e::FilterScene::waitUntil([&] {
            for (const auto& event : scene.events())
                if (event.threatType == tw::ThreatType::Process) processBlock = event;
            return processBlock.has_value();
        });
        QVERIFY2(recorded, tw::e2e::describe(scene.events()).c_str());
        QCOMPARE(processBlock->processName, std::optional<std::string>("curl"));
        remove(deny, "processBlock", QStringLiteral("curl"));
        QVERIFY2(tw::e2e::FilterScene::waitUntil([&] { return scene.fetch("news.example").exitCode == 0; }),
                 "curl taken off the process deny list is still refused");

        typedEntriesDecide(scene, deny);
        if (QTest::currentTestFailed()) return;

        // A country blocked in the picker refuses an address the geo-IP service places there (the first flow to
        // the address waits for its location).
        QVERIFY2(scene.fetch("news.example").exitCode == 0, tw::e2e::describe(scene.events()).c_str());
        const std::size_t eventsBefore = scene.events().size();
        QObject* geofence = show(3);
        QObject* vm = child(geofence, "vm");
        QObject* picker = child(child(geofence, "picker"), "countries");
        QVERIFY(vm && picker);
        vm->setProperty("dialogVisible", true);
        vm->setProperty("searchGeographyText", QStringLiteral("finl"));
        picker->setProperty("selection", QString::fromLatin1(tw::e2e::FilterScene::kNewsV4Country));
        QMetaObject::invokeMethod(picker, "confirm");
        QVERIFY2(!vm->property("dialogVisible").toBool(), "the picker did not close");
        QVERIFY2(tw::e2e::FilterScene::waitUntil([&] { return scene.fetch("news.example").exitCode == 7; }),
                 "an address in a country blocked in the picker still connects");
        const auto geoEvents = scene.waitForEvents(eventsBefore + 1);
        QVERIFY2(geoEvents.size() > eventsBefore && geoEvents[eventsBefore].threatType == tw::ThreatType::Geofence,
                 tw::e2e::describe(geoEvents).c_str());
    }
};

int main(int argc, char** argv) {
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QGuiApplication app(argc, argv);
    PolicyScreensTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "PolicyScreensTest.moc"
