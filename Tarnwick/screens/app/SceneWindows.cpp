/*
 * Opens the app's top-level windows by id and keeps track of which are open. openWindow first
 * looks in m_windows; failing that, it takes the QML address from source(), builds the window in
 * m_engine and records it in both the hash and the ordered list. Hiding a secondary window, or
 * destroying one of the windows, leads to forget(), which undoes that record. An engine must have
 * arrived through setEngine() or create() before a window can be built.
 */
#include "Tarnwick/screens/app/SceneWindows.h"

#include "Tarnwick/common/AppLogger.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

namespace tw::app {

// The first call should come after the application object exists, because that object becomes the
// parent that deletes the instance.
SceneWindows& SceneWindows::shared() {
    static SceneWindows* scenes = new SceneWindows(QCoreApplication::instance());
    return *scenes;
}

SceneWindows* SceneWindows::create(QQmlEngine* engine, QJSEngine*) {
    SceneWindows* scenes = &shared();
    // C++ keeps a static pointer to this object, so the QML engine must not delete it when the
    // engine goes.
    QJSEngine::setObjectOwnership(scenes, QJSEngine::CppOwnership);
    // An engine given earlier through setEngine() wins over the one asking here.
    if (!scenes->m_engine) scenes->m_engine = engine;
    return scenes;
}

QStringList SceneWindows::sceneIds() {
    return {QString::fromLatin1(kMain), QString::fromLatin1(kAbout), QString::fromLatin1(kLog),
            QString::fromLatin1(kInstalling)};
}

QUrl SceneWindows::source(const QString& id) {
    if (id == QLatin1String(kMain)) return QUrl(QStringLiteral("qrc:/qt/qml/Tarnwick/App/MainWindow.qml"));
    if (id == QLatin1String(kAbout)) return QUrl(QStringLiteral("qrc:/qt/qml/Tarnwick/App/AboutWindow.qml"));
    if (id == QLatin1String(kLog)) return QUrl(QStringLiteral("qrc:/qt/qml/Tarnwick/LogView/LogWindow.qml"));
    if (id == QLatin1String(kInstalling)) return QUrl(QStringLiteral("qrc:/qt/qml/Tarnwick/App/InstallingWindow.qml"));
    return {};
}

QQuickWindow* SceneWindows::window(const QString& id) const {
    return m_windows.value(id);
}

QStringList SceneWindows::openIds() const {
    return m_order;
}

// Signals only when the id was listed, so a call for an id already gone stays silent.
void SceneWindows::forget(const QString& id) {
    m_windows.remove(id);
    if (m_order.removeAll(id) > 0) emit openIdsChanged();
}

bool SceneWindows::openWindow(const QString& id) {
    // The hash holds QPointers: an entry whose window has been deleted reads as null and falls
    // through to a new build.
    if (QQuickWindow* open = m_windows.value(id)) {
        open->show();
        open->raise();
        open->requestActivate();
        return true;
    }
    const QUrl url = source(id);
    if (url.isEmpty()) {
        appLogger().error("No window is declared as %{public}s", id.toStdString());
        return false;
    }
    if (!m_engine) {
        appLogger().error("The window %{public}s has no engine to be built in", id.toStdString());
        return false;
    }
    QQmlComponent component(m_engine, url);
    QVariantMap properties;
    // Passed as an initial property so that the log window has its store before its creation
    // completes.
    if (id == QLatin1String(kLog)) properties.insert(QStringLiteral("logs"), QVariant::fromValue(m_logStore.data()));
    QObject* object = component.createWithInitialProperties(properties);
    auto* created = qobject_cast<QQuickWindow*>(object);
    // Catches both a component that failed to create anything and one whose root is not a window;
    // deleting a null object is harmless.
    if (!created) {
        appLogger().fault("The window %{public}s could not be built: %{public}s", id.toStdString(),
                          component.errorString().toStdString());
        delete object;
        return false;
    }
    // window() hands this pointer to QML, which could otherwise take ownership of an object
    // without a parent and collect it.
    QJSEngine::setObjectOwnership(created, QJSEngine::CppOwnership);
    created->setObjectName(id);
    // Recorded before the signal and show() below, so whoever reacts to openIdsChanged already
    // finds the window.
    m_windows.insert(id, created);
    m_order.append(id);
    // The main window is left out: hiding it keeps it built, and opening it again shows the same
    // one.
    if (id != QLatin1String(kMain)) {
        // Closed is gone: the next open builds the window again.
        connect(created, &QWindow::visibleChanged, this, [this, id, created](bool visible) {
            // The show() below can report true through this same connection; only hiding counts as
            // closing.
            if (visible) return;
            forget(id);
            // Deferred, since this runs inside a signal of the very window being deleted.
            created->deleteLater();
        });
    }
    // Covers a window destroyed without being hidden first, the main window included.
    connect(created, &QObject::destroyed, this, [this, id] { forget(id); });
    emit openIdsChanged();
    created->show();
    created->raise();
    created->requestActivate();
    return true;
}

} // namespace tw::app
