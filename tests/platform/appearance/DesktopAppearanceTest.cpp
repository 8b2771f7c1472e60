// The desktop's colour scheme as the settings portal on a private session bus tells it: read at start,
// followed live, overridden by TARNWICK_COLOR_SCHEME, and the palette when there is no portal.

#include "platform/appearance/DesktopAppearance.h"
#include "tests/support/PrivateBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QPalette>
#include <QSignalSpy>
#include <QTest>

using tw::platform::ColorScheme;
using tw::platform::DesktopAppearance;

namespace {

// A stand-in for the desktop's settings portal: answers Read as the real one does (the value wrapped in a
// second variant) and announces changes with SettingChanged.
class SettingsPortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    explicit SettingsPortal(QDBusConnection bus) : m_bus(std::move(bus)) {}
    // The codes are 1 for dark, 2 for light and 0 for no preference, as the rows of
    // portalValues_data show.
    uint colorScheme = 0;
    bool hasAppearance = true;

    // Stores the value before announcing it, so a Read made after the signal gives the same
    // answer. The signal goes out even when the value has not changed. Not being a slot, this
    // method is not exported on the bus.
    void change(uint value) {
        colorScheme = value;
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                         QStringLiteral("org.freedesktop.portal.Settings"),
                                                         QStringLiteral("SettingChanged"));
        // The signal wraps the number in one variant, where Read wraps it in two, so the reader
        // has to cope with both depths.
        signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
               << QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)));
        m_bus.send(signal);
    }

public slots:
    // QtDBus fills in the trailing message parameter itself; callers on the bus pass only the two
    // strings.
    QDBusVariant Read(const QString& nameSpace, const QString& key, const QDBusMessage& message) {
        if (!hasAppearance || nameSpace != QLatin1String("org.freedesktop.appearance") ||
            key != QLatin1String("color-scheme")) {
            m_bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                                QStringLiteral("Requested setting not found")));
            return {};
        }
        // The return type supplies the outer variant and the value inside it the second one, so 1
        // travels as a variant holding a variant holding 1.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(colorScheme))));
    }

private:
    QDBusConnection m_bus;
};

} // namespace

class DesktopAppearanceTest : public QObject {
    Q_OBJECT

    std::unique_ptr<tw::test::PrivateBus> m_bus;
    // Shared by all roles and never reset, so names run portal1, app2, portal3 and so on.
    // connectToBus hands back the existing connection when a name is reused, which would put
    // portal and app on one connection.
    int m_connections = 0;

    QDBusConnection connect(const QString& role) {
        return QDBusConnection::connectToBus(QString::fromStdString(m_bus->address()),
                                             role + QString::number(++m_connections));
    }

    // A portal on its own connection, owning the portal's name.
    std::unique_ptr<SettingsPortal> startPortal(uint scheme) {
        QDBusConnection bus = connect(QStringLiteral("portal"));
        auto portal = std::make_unique<SettingsPortal>(bus);
        portal->colorScheme = scheme;
        // The scheme is set and the object registered before the name is claimed, so whoever sees
        // the name on the bus finds a portal ready to answer.
        if (!bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), portal.get(),
                                QDBusConnection::ExportAllSlots)) {
            return nullptr;
        }
        if (!bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) return nullptr;
        return portal;
    }

    // Drops the portal and its connections, so its name leaves the bus.
    void stopPortal(std::unique_ptr<SettingsPortal>& portal) {
        // The portal goes first because it holds a copy of its connection, and Qt closes a
        // connection only once no copy is left. A name left on the bus would give later tests a
        // portal they do not expect.
        portal.reset();
        // The portal's number is not kept, so every number used so far is tried. After portal1 and
        // app2, this closes portal1, and portal2 matches nothing.
        for (int i = 1; i <= m_connections; ++i) {
            QDBusConnection::disconnectFromBus(QStringLiteral("portal") + QString::number(i));
        }
    }

private slots:
    void initTestCase() {
        std::string why;
        // One bus serves all the tests. A skip here, in initTestCase, skips every test in the
        // class.
        m_bus = tw::test::PrivateBus::start(&why);
        if (!m_bus) QSKIP(qPrintable(QString::fromStdString("no private bus: " + why)));
    }

    // Runs before each test and removes a scheme that an earlier one left in the environment,
    // which would otherwise override the portal.
    void init() { qunsetenv(DesktopAppearance::kSchemeEnv); }

    void portalValues_data() {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("scheme"); // -1: no preference
        QTest::newRow("dark") << QVariant::fromValue(1u) << int(ColorScheme::dark);
        QTest::newRow("light") << QVariant::fromValue(2u) << int(ColorScheme::light);
        QTest::newRow("no preference") << QVariant::fromValue(0u) << -1;
        QTest::newRow("unknown code") << QVariant::fromValue(7u) << -1;
        QTest::newRow("wrapped twice") << QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(1u))))
                                       << int(ColorScheme::dark);
        QTest::newRow("not a number") << QVariant(QStringLiteral("dark")) << -1;
    }
    void portalValues() {
        QFETCH(QVariant, value);
        QFETCH(int, scheme);
        const auto got = DesktopAppearance::schemeFromPortalValue(value);
        // An empty result becomes -1, so refusals and schemes fit the same integer comparison.
        QCOMPARE(got ? int(*got) : -1, scheme);
    }

    void followsThePortalFromStartAndLive() {
        auto portal = startPortal(1);
        QVERIFY2(portal, "the stand-in portal could not take its name");
        DesktopAppearance appearance(connect(QStringLiteral("app")));
        QSignalSpy changed(&appearance, &DesktopAppearance::schemeChanged);
        // The portal's slot runs on this same thread and can answer only while the event loop
        // turns. The retrying compare turns it, for up to 10 seconds; a plain compare here could
        // run before the answer.
        QTRY_COMPARE_WITH_TIMEOUT(appearance.scheme(), ColorScheme::dark, 10000);
        QCOMPARE(appearance.source(), DesktopAppearance::Source::portal);

        portal->change(2);
        QTRY_COMPARE_WITH_TIMEOUT(appearance.scheme(), ColorScheme::light, 10000);
        // One change to dark from the value read at start, and one to light from the signal. The
        // spy was attached after construction and still counts the first.
        QCOMPARE(changed.count(), 2);

        // "No preference" hands the decision back to the palette (light under the offscreen platform).
        portal->change(1);
        // The scheme was light already, so without this step through dark the final check for
        // light could pass with nothing having changed.
        QTRY_COMPARE_WITH_TIMEOUT(appearance.scheme(), ColorScheme::dark, 10000);
        portal->change(0);
        QTRY_COMPARE_WITH_TIMEOUT(appearance.source(), DesktopAppearance::Source::palette, 10000);
        QCOMPARE(appearance.scheme(), ColorScheme::light);
        stopPortal(portal);
    }

    void theEnvironmentOverridesThePortal() {
        auto portal = startPortal(1);
        QVERIFY(portal);
        // Set before the object is built, because the source is checked straight after
        // construction with no event loop turn between.
        qputenv(DesktopAppearance::kSchemeEnv, "light");
        DesktopAppearance appearance(connect(QStringLiteral("app")));
        QCOMPARE(appearance.source(), DesktopAppearance::Source::environment);
        // 1 means dark, the opposite of the fixed scheme, so a signal that got through would show.
        portal->change(1);
        // Give the signal every chance to arrive; the fixed scheme must not move.
        QTest::qWait(200);
        QCOMPARE(appearance.scheme(), ColorScheme::light);
        stopPortal(portal);
    }

    void withoutAPortalThePaletteDecides() {
        qputenv(DesktopAppearance::kSchemeEnv, "sepia"); // not a scheme: ignored, with a log line
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x24));
        const QPalette before = QGuiApplication::palette();
        QGuiApplication::setPalette(dark);
        DesktopAppearance appearance(connect(QStringLiteral("app")));
        // The palette belongs to the whole application, so it is put back at once for other tests.
        // The checks below still expect dark, so what counts is the palette in force during
        // construction.
        QGuiApplication::setPalette(before);
        QCOMPARE(appearance.source(), DesktopAppearance::Source::palette);
        QCOMPARE(appearance.scheme(), ColorScheme::dark);
    }
};

// QTEST_MAIN creates the application object that the palette and the event loop depend on. The moc
// output is included below it because classes with Q_OBJECT are defined in this source file
// itself.
QTEST_MAIN(DesktopAppearanceTest)
#include "DesktopAppearanceTest.moc"
