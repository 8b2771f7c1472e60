#pragma once

// What the frame benchmarks set before their application: frames as fast as they can be drawn (no wait for the
// display's refresh, one render thread, no idle delay before an update), so that an interval is the cost of a frame.

#include <QByteArray>
#include <QQuickStyle>
#include <QString>
#include <QSurfaceFormat>

namespace tw::bench {

inline void startFrameTiming() {
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setSwapInterval(0);
    QSurfaceFormat::setDefaultFormat(format);
    qputenv("QSG_RENDER_LOOP", "basic");
    qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
}

} // namespace tw::bench
