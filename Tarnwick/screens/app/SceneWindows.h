#pragma once

// The app's windows by scene id: "main_application", "about", "log" and "installing". Each id has at most one
// window; opening an id that is open brings its window forward. A secondary window is gone once closed, so the
// next open starts it afresh (the log read again, the guide at its first step). QML reaches it as `Scenes`.

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace tw::app {

class SceneWindows : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Scenes)
    QML_SINGLETON
    /// The ids whose windows are open, in the order they were opened.
    Q_PROPERTY(QStringList openIds READ openIds NOTIFY openIdsChanged)
public:
    static constexpr const char* kMain = "main_application";
    static constexpr const char* kAbout = "about";
    static constexpr const char* kLog = "log";
    static constexpr const char* kInstalling = "installing";

    /// The app's scenes; QML gets this one too.
    static SceneWindows& shared();
    static SceneWindows* create(QQmlEngine*, QJSEngine*);

    /// The engine the windows are built in; set before the first openWindow.
    void setEngine(QQmlEngine* engine) { m_engine = engine; }
    /// The app's log store, shown by the "log" window.
    void setLogStore(QObject* logStore) { m_logStore = logStore; }

    /// Every scene id, in the app's order.
    static QStringList sceneIds();
    /// The QML file of a scene (empty for an unknown id).
    static QUrl source(const QString& id);

    /// Opens the window of `id`, or brings it forward when it is open; whether there is one now. An unknown id
    /// or a window that cannot be built is logged and opens nothing.
    Q_INVOKABLE bool openWindow(const QString& id);
    /// The open window of `id`, or null.
    Q_INVOKABLE QQuickWindow* window(const QString& id) const;
    QStringList openIds() const;

signals:
    void openIdsChanged();

private:
    // Not default-constructible: QML gets the shared one through create().
    explicit SceneWindows(QObject* parent) : QObject(parent) {}
    void forget(const QString& id);

    QQmlEngine* m_engine = nullptr;
    QPointer<QObject> m_logStore;
    QStringList m_order;
    QHash<QString, QPointer<QQuickWindow>> m_windows;
};

} // namespace tw::app
