// The staged TarnwickHelper program in a desktop: a virtual X display and a private session bus with a stand-in
// for the panel's status notifier watcher. The icon registers whether the watcher is there before or after the
// helper, and again after the watcher restarts; the panel opens on Activate and closes when it loses the focus;
// Ctrl+Q and SIGTERM end the helper with its closing line. The icon stands out on a light and on a dark panel
// whatever the desktop's scheme. Without any tray (no watcher, no XEmbed tray on the display) the person is told
// once, by a desktop notification, that the status is in the app.

#include "Tarnwick/screens/theme/ResourceBundleClass.h"
#include "TarnwickHelper/tray/TrayIcon.h"
#include "tests/Tarnwick/control/NotificationServer.h"
#include "tests/TarnwickHelper/HelperRun.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TempDir.h"
#include "tests/support/VirtualDisplay.h"

#include <QGuiApplication>
#include <QWindow>
#include <QtTest>

#include <csignal>
#include <sys/wait.h>

using namespace std::chrono_literals;
using tw::helper::test::shell;
using tw::helper::test::visiblePanel;
using tw::helper::test::waitForLog;
using tw::test::ChildProcess;

namespace {

std::unique_ptr<tw::test::VirtualDisplay> g_display;

/// Turns the event loop until `condition` holds, for up to 30 s (a deadline for a loaded machine).
bool eventually(const std::function<bool()>& condition) {
    return QTest::qWaitFor(condition, 30000);
}

double luminance(QColor c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(QColor a, QColor b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

/// The icon laid over a strip of `panel`: of its drawn pixels (half opaque or more), the share that stands out from
/// the strip at 3:1 or more (the contrast asked of graphics that carry meaning).
double standingOut(const QImage& icon, QColor panel) {
    const QImage image = icon.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    int drawn = 0, visible = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (qAlpha(p) < 128) continue;
            ++drawn;
            const double rest = 1.0 - qAlpha(p) / 255.0;
            const QColor shown(qRound(qRed(p) + rest * panel.red()), qRound(qGreen(p) + rest * panel.green()),
                               qRound(qBlue(p) + rest * panel.blue()));
            visible += contrast(shown, panel) >= 3.0;
        }
    }
    return drawn ? double(visible) / drawn : 0.0;
}

} // namespace

class TrayTest : public QObject {
    Q_OBJECT

    std::unique_ptr<tw::test::PrivateBus> m_session;
    std::unique_ptr<tw::test::TempDir> m_containers;
    std::unique_ptr<ChildProcess> m_watcher;
    std::unique_ptr<ChildProcess> m_helper;

    void startWatcher() {
        m_watcher = ChildProcess::start({TW_SNI_WATCHER}, {{"DBUS_SESSION_BUS_ADDRESS", m_session->address()}});
        QVERIFY2(m_watcher && m_watcher->waitFor("ready", 30s), "the watcher stand-in did not start in 30 s");
    }
    void startHelper() {
        m_helper = tw::helper::test::startHelper({TW_HELPER_PROGRAM, g_display->display(), m_session->address(),
                                                  "unix:path=/nonexistent/tw-bus", m_containers->path().string()});
        QVERIFY2(m_helper, "the helper did not start");
        QVERIFY2(waitForLog(*m_helper, "Tarnwick Helper launched"), "the helper did not say it launched in 30 s");
    }
    void expectRegistration() {
        QVERIFY2(m_watcher->waitFor("registered ", 30s), "the tray icon did not register with the watcher in 30 s");
    }
    void openPanel() {
        m_watcher->send("activate");
        QCOMPARE(m_watcher->waitFor("activated", 30s), std::optional<std::string>(""));
        QVERIFY2(eventually([] { return !visiblePanel().empty(); }), "Activate did not show the panel in 30 s");
    }
    int helperExit() {
        const int status = m_helper->wait(30s);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private slots:
    void init() {
        std::string why;
        m_session = tw::test::PrivateBus::start(&why);
        if (!m_session) QSKIP(why.c_str());
        m_containers = std::make_unique<tw::test::TempDir>("tw-tray");
    }
    void cleanup() {
        if (m_helper && QTest::currentTestFailed()) {
            for (const auto& line : m_helper->linesStartingWith(""))
                qWarning("helper: %s", line.c_str());
        }
        if (m_helper) {
            m_helper->signal(SIGKILL);
            m_helper->wait();
        }
        m_helper.reset();
        m_watcher.reset();
        m_session.reset();
        m_containers.reset();
    }

    void theIconRegistersOpensItsPanelAndQuitsOnCtrlQ() {
        startWatcher();
        startHelper();
        expectRegistration();

        openPanel();
        // Another window takes the focus: the panel closes.
        QWindow other;
        other.setTitle(QStringLiteral("another window"));
        other.resize(200, 100);
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&other));
        shell("xdotool windowfocus --sync " + std::to_string(other.winId()));
        QVERIFY2(eventually([] { return visiblePanel().empty(); }), "the panel stayed open after losing the focus");
        other.close();

        // The panel's host restarts: the icon registers again.
        m_watcher.reset();
        startWatcher();
        expectRegistration();

        openPanel();
        const std::string panel = visiblePanel();
        shell("xdotool windowfocus --sync " + panel + " key ctrl+q");
        QVERIFY2(waitForLog(*m_helper, "Tarnwick Helper terminated"), "Ctrl+Q did not end the helper");
        QCOMPARE(helperExit(), 0);
    }

    void theIconAppearsWhenTheWatcherComesAfterTheHelper() {
        startHelper();
        QTest::qWait(1000); // the helper is up and waiting; the watcher comes later
        startWatcher();
        expectRegistration();
        m_helper->signal(SIGTERM);
        QVERIFY2(waitForLog(*m_helper, "Tarnwick Helper terminated"), "SIGTERM did not end the helper cleanly");
        QCOMPARE(helperExit(), 0);
    }

    void thePanelOpensAtThePointerInsideTheScreen_data() {
        QTest::addColumn<QPoint>("pointer");
        QTest::addColumn<QPoint>("corner");
        // A 200 x 100 panel on a 1280 x 800 screen whose top 28 px are a panel bar.
        QTest::newRow("tray at the top right") << QPoint(1270, 14) << QPoint(1080, 28);
        QTest::newRow("tray at the top left") << QPoint(5, 10) << QPoint(0, 28);
        QTest::newRow("tray at the bottom right") << QPoint(1275, 795) << QPoint(1080, 695);
        QTest::newRow("middle") << QPoint(640, 400) << QPoint(540, 400);
    }
    void thePanelOpensAtThePointerInsideTheScreen() {
        QFETCH(QPoint, pointer);
        QFETCH(QPoint, corner);
        QCOMPARE(tw::helper::TrayIcon::panelPosition(pointer, QSize(200, 100), QRect(0, 28, 1280, 772)), corner);
    }

    void theIconIsEighteenPixelsHigh() {
        const QPixmap icon = tw::helper::TrayIcon::menuBarIcon(18);
        QCOMPARE(icon.height(), 18);
        QCOMPARE(icon.width(), 18); // the drawing is square
        const QImage image = icon.toImage();
        int drawn = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                drawn += qAlpha(image.pixel(x, y)) > 0;
        QVERIFY2(drawn > 18 * 18 / 4, "the icon is (almost) empty");
    }

    void theIconStandsOutOnLightAndDarkPanels_data() {
        QTest::addColumn<int>("scheme");
        QTest::addColumn<QColor>("panel");
        QTest::addColumn<int>("pixels");
        QTest::addColumn<double>("share");
        const QColor light(0xf6, 0xf5, 0xf4), dark(0x2b, 0x2f, 0x36);
        const int lightScheme = int(tw::platform::ColorScheme::light),
                  darkScheme = int(tw::platform::ColorScheme::dark);
        for (int pixels : {18, 36}) {
            // On a panel of the desktop's scheme the whole glyph stands out; on one of the other kind (a dark panel
            // in a light desktop) its edge still draws the shield's outline.
            QTest::addRow("light desktop, light panel, %d px", pixels) << lightScheme << light << pixels << 0.5;
            QTest::addRow("light desktop, dark panel, %d px", pixels) << lightScheme << dark << pixels << 0.3;
            QTest::addRow("dark desktop, dark panel, %d px", pixels) << darkScheme << dark << pixels << 0.5;
            QTest::addRow("dark desktop, light panel, %d px", pixels) << darkScheme << light << pixels << 0.3;
        }
    }
    void theIconStandsOutOnLightAndDarkPanels() {
        QFETCH(int, scheme);
        QFETCH(QColor, panel);
        QFETCH(int, pixels);
        QFETCH(double, share);
        const QImage icon =
            tw::helper::TrayIcon::menuBarIcon(pixels, 1.0, static_cast<tw::platform::ColorScheme>(scheme)).toImage();
        QCOMPARE(icon.height(), pixels);
        const double standing = standingOut(icon, panel);
        QVERIFY2(standing >= share, qPrintable(QStringLiteral("%1 of the drawn pixels stand out").arg(standing)));
    }

    void withoutATrayThePersonIsToldOnce() {
        tw::test::NotificationServer server(m_session->address());
        const auto toldTimes = [&server] {
            std::size_t n = 0;
            for (const auto& shown : server.shown())
                n += shown.title == "Tarnwick's status is in the app";
            return n;
        };
        // No watcher and no XEmbed tray on the display: after its wait for a watcher the helper tells the person.
        startHelper();
        QVERIFY2(waitForLog(*m_helper, "This desktop shows no tray icons", 40s), "the helper did not notice in 40 s");
        QVERIFY2(eventually([&] { return toldTimes() == 1; }), "no notification reached the notification server");
        m_helper->signal(SIGTERM);
        QCOMPARE(helperExit(), 0);

        // The next session without a tray: not again.
        startHelper();
        QVERIFY2(waitForLog(*m_helper, "the person was told before", 40s), "the helper did not notice in 40 s");
        m_helper->signal(SIGTERM);
        QCOMPARE(helperExit(), 0);
        QCOMPARE(toldTimes(), std::size_t(1));

        // A session with a tray; then the tray is gone again: told again.
        startWatcher();
        startHelper();
        expectRegistration();
        m_helper->signal(SIGTERM);
        QCOMPARE(helperExit(), 0);
        m_watcher.reset();
        startHelper();
        QVERIFY2(eventually([&] { return toldTimes() == 2; }), "the person was not told when the tray went missing");
        QCOMPARE(server.shown().back().body,
                 std::string("This desktop shows no tray icons, so Tarnwick cannot show in the panel whether this "
                             "computer is protected. Open Tarnwick to see it."));
    }

    void panelTextKeepsItsContrastInBothSchemes() {
        const auto& catalogue = tw::app::ResourceBundleClass::shared();
        for (const char* name : {"ProtectedBackground", "UnprotectedBackground", "MenuHoverBackground"}) {
            for (auto scheme : {tw::app::ColorScheme::light, tw::app::ColorScheme::dark}) {
                const auto background = catalogue.color(QString::fromLatin1(name), scheme);
                QVERIFY2(background, name);
                const double ratio = 1.05 / (luminance(*background) + 0.05);
                QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("white on %1: %2:1").arg(name).arg(ratio)));
            }
        }
    }
};

int main(int argc, char** argv) {
    std::string why;
    g_display = tw::test::VirtualDisplay::start(&why);
    if (!g_display) {
        std::fprintf(stderr, "SKIP: %s\n", why.c_str());
        return 0;
    }
    qputenv("DISPLAY", QByteArray::fromStdString(g_display->display()));
    qputenv("QT_QPA_PLATFORM", "xcb");
    int status = 0;
    {
        QGuiApplication app(argc, argv);
        TrayTest test;
        status = QTest::qExec(&test, argc, argv);
    }
    g_display.reset();
    return status;
}

#include "TrayTest.moc"
