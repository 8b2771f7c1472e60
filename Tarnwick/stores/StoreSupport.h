#pragma once

// Small helpers shared by the stores.

#include <QString>
#include <QThread>
#include <QtGlobal>

#include <string>
#include <string_view>

/// The stores live on the main thread and are changed only there; other threads post their calls
/// (QMetaObject::invokeMethod with Qt::QueuedConnection). Debug builds stop at a call from elsewhere.
#define TW_ASSERT_STORE_THREAD()                                                                                       \
    Q_ASSERT_X(QThread::currentThread() == thread(), Q_FUNC_INFO,                                                      \
               "store called off its thread: post the call to the main thread")

namespace tw::app {

inline QString toQString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string toStdString(const QString& text) {
    return text.toStdString();
}

} // namespace tw::app

#include <QCoreApplication>

namespace tw::app {

/// The app's text for a string key, from its translations; the key itself when there is none.
inline QString localizedString(std::string_view key) {
    const std::string k(key);
    return QCoreApplication::translate("Localizable", k.c_str());
}

} // namespace tw::app
