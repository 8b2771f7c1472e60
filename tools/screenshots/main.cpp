// tw-screenshots --state <name> --out <file.png>   renders one state and writes the PNG
// tw-screenshots --list                            prints the states, one per line
//
// The colour scheme comes from TARNWICK_COLOR_SCHEME and the scale from QT_SCALE_FACTOR, both set by the
// runner. Each state runs in a fresh process with its own container directory, so the app's shared stores
// start from the state's fixture.

#include "Tarnwick/common/CommandLine.h"
#include "Tarnwick/screens/app/AppScene.h"
#include "Tarnwick/screens/policy/AppTranslator.h"
#include "Tarnwick/screens/theme/ScreensEngine.h"
#include "tools/screenshots/ScreenshotState.h"

#include <QCommandLineParser>
#include <QDir>
#include "shared/SharedDefaults.h"

#include <QGuiApplication>
#include <QPainter>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using tw::screenshots::ScreenState;

namespace {

int fail(const QString& message) {
    std::fprintf(stderr, "tw-screenshots: %s\n", qPrintable(message));
    return 1;
}

// A command line it cannot follow (exit status 2, as the other tools).
int refuse(const QString& message) {
    std::fprintf(stderr, "tw-screenshots: %s\n", qPrintable(message));
    return 2;
}

const ScreenState* findState(const QString& name) {
    for (const auto& s : tw::screenshots::screenStates())
        if (s.name == name) return &s;
    return nullptr;
}

// What a person sees: on X the screen's pixels over the windows (a sheet over its main window); elsewhere
// each visible window drawn at its place.
QImage grabVisibleWindows() {
    QRect area;
    QList<QQuickWindow*> windows;
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
        auto* qw = qobject_cast<QQuickWindow*>(w);
        if (!qw || !qw->isVisible()) continue;
        windows << qw;
        area = area.united(qw->geometry());
    }
    if (windows.isEmpty()) return {};
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        QScreen* screen = windows.first()->screen();
        const QPixmap shot = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
        if (!shot.isNull()) return shot.toImage();
    }
    const qreal dpr = windows.first()->devicePixelRatio();
    QImage out(area.size() * dpr, QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(dpr);
    out.fill(Qt::transparent);
    QPainter p(&out);
    for (QQuickWindow* w : windows) p.drawImage(w->geometry().topLeft() - area.topLeft(), w->grabWindow());
    return out;
}

} // namespace

int main(int argc, char** argv) {
    QCommandLineParser parser;
    QCommandLineOption listOption(QStringLiteral("list"), QStringLiteral("Print the names of the states."));
    QCommandLineOption stateOption(QStringLiteral("state"), QStringLiteral("The state to render."),
                                   QStringLiteral("name"));
    QCommandLineOption outOption(QStringLiteral("out"), QStringLiteral("The PNG file to write."),
                                 QStringLiteral("file"));
    parser.addOptions({listOption, stateOption, outOption});
    if (const auto exitStatus =
            tw::app::readCommandLine(parser, argc, argv,
                                     {QStringLiteral("tw-screenshots"),
                                      QStringLiteral("Renders one state of the screens to a PNG file."), false}))
        return *exitStatus;

    if (parser.isSet(listOption)) {
        for (const auto& s : tw::screenshots::screenStates())
            std::printf("%s\t%s\n", qPrintable(s.name), qPrintable(s.description));
        return 0;
    }
    const ScreenState* state = findState(parser.value(stateOption));
    if (!state) return refuse(QStringLiteral("no state named \"%1\" (see --list)").arg(parser.value(stateOption)));
    if (!parser.isSet(outOption)) return refuse(QStringLiteral("--out is missing"));

    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QGuiApplication app(argc, argv);

    // A container of the state's own, and a bus that does not exist: nothing of this machine's is read or
    // reached. The tool runs from a bundle tree of its own, so the app finds its bundle as it does installed.
    QTemporaryDir container;
    if (!container.isValid()) return fail(QStringLiteral("no temporary directory for the container"));
    qputenv("TARNWICK_CONTAINER_ROOT", container.path().toLocal8Bit());
    qputenv("TARNWICK_BUS_ADDRESS", ("unix:path=" + container.filePath(QStringLiteral("no-bus"))).toLocal8Bit());
    qputenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + container.filePath(QStringLiteral("no-session-bus"))).toLocal8Bit());
    if (state->prepare) state->prepare();
    tw::app::startAppObjects();
    tw::app::installAppTranslator();

    QQmlApplicationEngine engine;
    tw::app::setUpScreensEngine(engine);
    engine.loadData(state->qml.toUtf8(), QUrl(QStringLiteral("qrc:/screenshots/%1.qml").arg(state->name)));
    if (engine.rootObjects().isEmpty()) return fail(QStringLiteral("the QML of \"%1\" did not load").arg(state->name));
    QObject* root = engine.rootObjects().constFirst();
    auto* window = qobject_cast<QQuickWindow*>(root);
    if (!window) return fail(QStringLiteral("the root of \"%1\" is not a window").arg(state->name));
    window->setPosition(40, 40);
    window->show();

    // Let the window come up and settle (images load, lists lay out), then do the state's steps, let those
    // settle too, and grab.
    int written = 1;
    QTimer::singleShot(700, &app, [&] {
        if (state->afterShown) state->afterShown(engine, root);
        QTimer::singleShot(900, &app, [&] {
            const QImage shot = grabVisibleWindows();
            if (shot.isNull()) {
                fail(QStringLiteral("nothing to grab for \"%1\"").arg(state->name));
            } else if (!shot.save(parser.value(outOption))) {
                fail(QStringLiteral("cannot write %1").arg(parser.value(outOption)));
            } else {
                written = 0;
            }
            app.quit();
        });
    });
    app.exec();
    return written;
}
