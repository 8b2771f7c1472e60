#pragma once

// The helper's one protection flag: true while the filter runs (the panel says "Protected"), false otherwise
// (also from start until something says otherwise). The app's notification, the extension's state answer and its
// protection callbacks all write it; the last write to reach the main thread wins.

#include <QObject>

namespace tw::helper {

class StatusManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool status READ status NOTIFY statusChanged)

public:
    explicit StatusManager(QObject* parent = nullptr);
    /// The process's flag, made on first use (on the main thread) and kept for the life of the process.
    static StatusManager& shared();

    /// Only ever changed on the main thread.
    bool status() const { return m_status; }
    /// Callable from any thread; returns at once. The value is applied at the main thread's next turn, in the
    /// order of the calls.
    Q_INVOKABLE void setStatus(bool status);

signals:
    void statusChanged();

private:
    void apply(bool status);

    bool m_status = false;
};

} // namespace tw::helper
