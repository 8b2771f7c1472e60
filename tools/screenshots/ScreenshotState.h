#pragma once

// A named state of the screens for the screenshot tool: the fixture it writes into a fresh container, the
// QML that shows it, and what is done once it is on screen (open a menu, type a search).

#include <QQmlApplicationEngine>
#include <QSize>
#include <QString>

#include <functional>
#include <vector>

namespace tw::screenshots {

struct ScreenState {
    QString name;
    QString description;
    /// Writes the fixture into the container (TARNWICK_CONTAINER_ROOT is already a fresh directory); runs
    /// before any store or control object is made.
    std::function<void()> prepare;
    /// The QML of the root: a Window (or ApplicationWindow) item, with the modules imported.
    QString qml;
    /// Runs once the window is on screen; returns true when the state needs more frames before the grab.
    std::function<void(QQmlApplicationEngine&, QObject* root)> afterShown;
};

/// Every state, in the order the tool lists them.
const std::vector<ScreenState>& screenStates();

} // namespace tw::screenshots
