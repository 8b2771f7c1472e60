// The asset catalogue, the theme manager and the image providers: every name the screens use is there and
// draws, both schemes differ where they should, a missing name is harmless and told once, and a scheme
// change reaches the published colours and the palettes of Qt Quick Controls.

#include "Tarnwick/screens/theme/AssetImageProvider.h"
#include "Tarnwick/screens/theme/ResourceBundleClass.h"
#include "Tarnwick/screens/theme/ThemeManager.h"

#include "platform/oslog/OSLog.h"

#include "shared/SharedDefaults.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <cmath>

using tw::app::AssetImageProvider;
using tw::app::ColorScheme;
using tw::app::ResourceBundleClass;
using tw::app::ThemeManager;
using tw::platform::DesktopAppearance;

namespace {

// Each name here must resolve in both schemes and be opaque in the light one;
// everyColourTheScreensNameHasBothSchemes walks the list. A colour the screens start to use gets
// that check only once it is added here.
const QStringList kScreenColors{
    "AccentColor", "NavColor", "AlertColor", "AlertContent", "AlertHead", "AlertText", "color_primary",
    "color_onBackground_mac", "color_error", "color_secondaryContainer", "color_navBackground",
    "controlBackground", "secondary", "gray", "green", "red", "blue"};

// Membership is itself an expectation: the image test wants templateImage true for the names in
// this list and false for those in kColourImages. Moving a name between the lists therefore
// changes what is tested.
const QStringList kTemplateImages{
    "Nav_Dash", "Nav_Exfil", "Nav_Settings", "Nav_Geo", "Nav_Allow", "Nav_Deny", "Tarnwick", "MenuBarIcon",
    "line.3.horizontal.decrease.circle", "checkmark", "bell", "checkmark.circle.fill", "circle",
    "exclamationmark.shield", "lock.shield", "lock.circle.dotted", "arrow.clockwise", "xmark.circle.fill", "plus",
    "trash", "magnifyingglass"};

const QStringList kColourImages{
    "AppIcon", "tw_lock", "Set_Advert", "Set_Profile", "Set_Crypto", "Set_Phish", "Set_Face", "Set_Dark",
    "Set_Forensic", "Set_Geo", "Set_TikTok", "Set_Homo", "Set_Ransom", "Set_Botnet", "Set_Suspect", "Set_Gateway",
    "Set_Shell", "Set_Tarnwick", "Set_Execute", "TWTutorial_step1", "TWTutorial_step2", "TWTutorial_step3"};

// Share of pixels that are not fully transparent.
double coverage(const QImage& image) {
    // A pixel counts as soon as its alpha is above 0, so faint edge pixels weigh as much as solid
    // ones. In a 48 by 48 image, a share above 0.2 takes at least 461 of the 2304 pixels.
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0) ++drawn;
    return double(drawn) / double(image.width() * image.height());
}

// Collects the message of each log entry from construction to destruction. The observer holds a
// pointer to this object, so the object must stay where it was built until the destructor removes
// the observer.
struct LogLines {
    QStringList lines;
    int token;
    LogLines() {
        token = tw::oslog::addObserver([this](const tw::oslog::Entry& e) {
            lines << QString::fromStdString(e.message);
        });
    }
    ~LogLines() { tw::oslog::removeObserver(token); }
    // Counts lines, not occurrences: a line that holds the part twice adds one.
    int count(const QString& part) const {
        int n = 0;
        for (const auto& l : lines) n += l.contains(part) ? 1 : 0;
        return n;
    }
};

// WCAG contrast ratio of two opaque colours.
double contrast(const QColor& a, const QColor& b) {
    // Each channel is made linear before weighting. The weights add up to 1, so black gives 0 and
    // white gives 1. Alpha plays no part, which is why both colours have to be opaque.
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    // The lighter colour goes on top whichever argument it was, so the order of text and
    // background does not matter. White and black give 1.05 / 0.05 = 21, and two equal colours
    // give 1.
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace

// Qt Test runs each private slot as a test of its own. They all share the one ResourceBundleClass
// of the process, so a name used to prove that a message is logged once must not be asked for by
// an earlier test.
class ThemeTest : public QObject {
    Q_OBJECT
private slots:
    // Every text the screens draw on a catalogue colour: text that tells state at 4.5:1 or more, a disabled
    // control's label at 3:1 or more, in both schemes.
    void textKeepsItsContrastOnItsBackground() {
        constexpr double kState = 4.5, kDisabled = 3.0;
        struct Pair {
            const char* text;
            const char* background;
            double floor;
            const char* where;
        };
        // Only the pairs listed here are measured, each in both schemes. A screen that puts a text
        // colour on another background needs its own row, with the floor that fits its role.
        const Pair pairs[] = {
            {"green", "windowBackground", kState, "\"Protected\" in the toolbar"},
            {"red", "windowBackground", kState, "\"Unprotected\" in the toolbar"},
            {"AccentColor", "windowBackground", kState, "\"Initializing\" in the toolbar"},
            {"onStateColor", "green", kState, "\"Start\""},
            {"onStateColor", "red", kState, "\"Stop\""},
            {"onStateColor", "AccentColor", kState, "the selected sidebar entry"},
            {"gray", "controlBackground", kState, "a tile's counts, \"Yesterday\", the info tile"},
            {"AlertContent", "AlertColor", kState, "the empty alert panel"},
            {"AlertHead", "AlertColor", kState, "an alert's heading"},
            {"AlertText", "AlertColor", kState, "an alert"},
            {"secondary", "color_navBackground", kState, "\"Done\" in the log window"},
            {"secondary", "controlBackground", kState, "secondary text on a tile or row"},
            {"secondary", "windowBackground", kState, "secondary text in a window"},
            {"secondary", "AlertColor", kState, "secondary text in the alert panel"},
            {"label", "windowBackground", kState, "text in a window"},
            {"label", "controlBackground", kState, "text on a tile or row"},
            {"label", "controlButton", kState, "a button"},
            {"label", "color_navBackground", kState, "the installation guide"},
            {"label", "sidebarBackground", kState, "the sidebar"},
            {"NavColor", "sidebarBackground", kState, "a sidebar entry"},
            {"disabledLabel", "controlButton", kDisabled, "a disabled button, \"Initializing..\""},
            {"disabledLabel", "color_navBackground", kDisabled, "a disabled button on the guide"},
            {"disabledLabel", "controlBackground", kDisabled, "a disabled button on a tile"},
            {"disabledLabel", "windowBackground", kDisabled, "a disabled button in a window"},
        };
        const auto& catalogue = ResourceBundleClass::shared();
        for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
            const char* schemeName = scheme == ColorScheme::light ? "light" : "dark";
            for (const Pair& p : pairs) {
                const auto text = catalogue.color(QString::fromLatin1(p.text), scheme);
                const auto background = catalogue.color(QString::fromLatin1(p.background), scheme);
                // Both lookups return optionals, so this check has to come before they are
                // dereferenced. A failed check leaves the test at once, so only the first bad pair
                // is reported.
                QVERIFY2(text && background, p.where);
                const double ratio = contrast(*text, *background);
                // The comparison uses the unrounded ratio while the message shows two decimals, so
                // a ratio of 4.497 fails and prints as 4.50. The four texts fill %1 to %4 in one
                // call, then the two numbers take %5 and %6.
                QVERIFY2(ratio >= p.floor, qPrintable(QStringLiteral("%1 (%2 on %3, %4): %5:1 under %6:1")
                                                          .arg(p.where, p.text, p.background, schemeName)
                                                          .arg(ratio, 0, 'f', 2)
                                                          .arg(p.floor)));
            }
        }
    }

    void everyColourTheScreensNameHasBothSchemes() {
        const auto& catalogue = ResourceBundleClass::shared();
        for (const QString& name : kScreenColors) {
            const auto light = catalogue.color(name, ColorScheme::light);
            const auto dark = catalogue.color(name, ColorScheme::dark);
            QVERIFY2(light && dark, qPrintable(name));
            QCOMPARE(light->alpha(), 255);
        }
        // Panels and text swap between the schemes; text keeps its contrast on its panel in both.
        for (const char* name : {"AlertColor", "AlertText", "color_onBackground_mac", "controlBackground"}) {
            const QString n = QString::fromLatin1(name);
            QVERIFY2(catalogue.color(n, ColorScheme::light) != catalogue.color(n, ColorScheme::dark), name);
        }
        // Lightness runs from 0 to 1 and the difference is taken without its sign, so dark text on
        // a light panel and light text on a dark one both pass. Text at 0.10 on a panel at 0.95
        // differs by 0.85. The dereferences rely on the first loop, which has already found both
        // names.
        for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
            const double text = catalogue.color(u"AlertText", scheme)->lightnessF();
            const double panel = catalogue.color(u"AlertColor", scheme)->lightnessF();
            QVERIFY(std::abs(text - panel) > 0.6);
        }
    }

    void everyImageTheScreensNameDrawsAtAnySize() {
        for (const QString& name : kTemplateImages + kColourImages) {
            const auto image = ResourceBundleClass::shared().image(name);
            QVERIFY2(image, qPrintable(name));
            QCOMPARE(image->templateImage, kTemplateImages.contains(name));
            for (int side : {16, 38, 96}) {
                const QImage drawn = AssetImageProvider::render(name, AssetImageProvider::Mode::asset, QSize(side, side));
                // The longer side must fill the asked size exactly and the other may be shorter,
                // so an image that is not square can keep its shape. Asked for 96, a result of 96
                // by 60 passes and one of 90 by 60 fails.
                QVERIFY2(drawn.width() <= side && drawn.height() <= side && qMax(drawn.width(), drawn.height()) == side,
                         qPrintable(name));
                QVERIFY2(coverage(drawn) > 0.05, qPrintable(name + " draws nearly nothing"));
            }
        }
    }

    void aSymbolIsDrawnInTheAskedColourOnly() {
        // The %23 is an escaped "#", and the eight digits after it are alpha, red, green and blue.
        // This asks for an opaque 2a9d8f.
        const QImage bell = AssetImageProvider::render("bell?color=%23ff2a9d8f", AssetImageProvider::Mode::symbol, QSize(48, 48));
        QCOMPARE(bell.size(), QSize(48, 48));
        for (int y = 0; y < bell.height(); ++y)
            for (int x = 0; x < bell.width(); ++x) {
                const QColor px = QColor::fromRgba(bell.pixel(x, y));
                // Only fully opaque pixels are compared, because the colour of a half-transparent
                // edge pixel can be off by rounding.
                if (px.alpha() == 255) QCOMPARE(px.rgb(), QColor(0x2a, 0x9d, 0x8f).rgb());
            }
        // Without this an empty drawing would pass, as the loop above would have found no opaque
        // pixel to compare.
        QVERIFY(coverage(bell) > 0.2);
    }

    void aMissingNameDrawsNothingAndIsToldOnce() {
        // Has to exist before the first lookup, or the message it is meant to count would be
        // missed.
        LogLines log;
        QCOMPARE(ResourceBundleClass::shared().color(u"NoSuchColour", ColorScheme::light), std::nullopt);
        QCOMPARE(ResourceBundleClass::shared().color(u"NoSuchColour", ColorScheme::dark), std::nullopt);
        const QImage missing = AssetImageProvider::render("NoSuchImage", AssetImageProvider::Mode::asset, QSize(24, 24));
        // The same missing name in the other mode and with a colour query. The single message
        // expected below shows that neither makes it count as a new name.
        AssetImageProvider::render("NoSuchImage?color=%23ff000000", AssetImageProvider::Mode::symbol, QSize(24, 24));
        QCOMPARE(missing.size(), QSize(24, 24));
        QCOMPARE(coverage(missing), 0.0);
        QCOMPARE(log.count("no colour named NoSuchColour"), 1);
        QCOMPARE(log.count("no image named NoSuchImage"), 1);

        // A threat type without an icon asks for the empty name: nothing drawn, nothing logged.
        QCOMPARE(ResourceBundleClass::shared().image(u""), std::nullopt);
        // One line for the colour and one for the image. Anything logged for the empty name would
        // make it three.
        QCOMPARE(log.lines.size(), 2);

        // The theme manager turns a missing colour into transparent and an empty image name into
        // an empty URL, so callers get a usable value instead of an empty optional.
        ThemeManager theme;
        QCOMPARE(theme.color("NoSuchColour"), QColor(Qt::transparent));
        QVERIFY(theme.image("").isEmpty());
    }

    void imageSourcesTintTemplatesAndKeepDrawings() {
        ThemeManager theme;
        QCOMPARE(theme.image("Set_Advert").toString(), QStringLiteral("image://asset/Set_Advert"));
        // The tint was given without alpha, so it is opaque and its ff is written out in front of
        // 112233.
        QCOMPARE(theme.image("Nav_Dash", QColor("#112233")).toString(),
                 QStringLiteral("image://symbol/Nav_Dash?color=%23ff112233"));
        QCOMPARE(theme.symbol("bell", QColor(Qt::red)).toString(), QStringLiteral("image://symbol/bell?color=%23ffff0000"));
    }

    void aSchemeChangeReachesColoursAndPalettes() {
        // Set before the appearance object is built, so that the test starts from the light scheme
        // on any desktop.
        qputenv(DesktopAppearance::kSchemeEnv, "light");
        // No connection is registered under this name, so the object is not connected to a bus and
        // the scheme changes only through the signals emitted below.
        DesktopAppearance appearance(QDBusConnection(QStringLiteral("none")));
        ThemeManager theme(&appearance);
        QCOMPARE(theme.dark(), false);
        const QColor lightPanel = theme.colors()->value("AlertColor").value<QColor>();
        QCOMPARE(lightPanel, *ResourceBundleClass::shared().color(u"AlertColor", ColorScheme::light));

        // Declared after the theme, so it is destroyed first and its bindings never outlive the
        // object they read. The context property must be set before create(), which evaluates the
        // panel binding.
        QQmlEngine engine;
        engine.rootContext()->setContextProperty("theme", &theme);
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Controls\nControl { property color panel: theme.colors.AlertColor }", QUrl());
        std::unique_ptr<QObject> control(component.create());
        QVERIFY2(control, qPrintable(component.errorString()));
        // Called only once. The palette checks after the scheme change pass only if the theme
        // remembers the control and updates it by itself.
        theme.applyPalette(control.get());
        auto paletteColour = [&](const char* role) {
            return control->property("palette").value<QObject*>()->property(role).value<QColor>();
        };
        QCOMPARE(paletteColour("window"), theme.color("windowBackground"));

        QSignalSpy darkChanged(&theme, &ThemeManager::darkChanged);
        emit appearance.schemeChanged(ColorScheme::dark);
        QCOMPARE(darkChanged.count(), 1);
        QVERIFY(theme.dark());
        QCOMPARE(theme.colors()->value("AlertColor").value<QColor>(),
                 *ResourceBundleClass::shared().color(u"AlertColor", ColorScheme::dark));
        // The QML binding was never touched by hand, so this shows that the theme notifies QML
        // when its colours change.
        QCOMPARE(control->property("panel").value<QColor>(), theme.colors()->value("AlertColor").value<QColor>());
        QCOMPARE(paletteColour("window"), *ResourceBundleClass::shared().color(u"windowBackground", ColorScheme::dark));
        QCOMPARE(paletteColour("windowText"), *ResourceBundleClass::shared().color(u"label", ColorScheme::dark));

        // The same scheme again changes nothing.
        emit appearance.schemeChanged(ColorScheme::dark);
        QCOMPARE(darkChanged.count(), 1);
        qunsetenv(DesktopAppearance::kSchemeEnv);
    }
};

int main(int argc, char** argv) {
    // The style has to be chosen before any QML that imports Qt Quick Controls is loaded.
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QGuiApplication app(argc, argv);
    tw::setMainBundleIdentifier("com.tarnwick.macos.agent");
    qputenv(DesktopAppearance::kSchemeEnv, "light"); // no test here waits on a desktop
    ThemeTest test;
    // The result is the number of failed tests, so the program exits with 0 only when all passed.
    return QTest::qExec(&test, argc, argv);
}
#include "ThemeTest.moc"
