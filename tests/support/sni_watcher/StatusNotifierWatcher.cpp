// A desktop panel's status notifier watcher, as far as a tray icon sees it: owns org.kde.StatusNotifierWatcher on
// the session bus of the environment, says that a host is there, and takes registrations of items.
//
// Standard output: "ready" once it owns the name; "registered <item service> <sender>" for each registration.
// Standard input, one command a line:
//   activate     calls Activate(0, 0) on the last item; answers "activated" or "error <message>"
//   status       reads the last item's Status property; answers "status <value> <microseconds the call took>"
// It ends when its standard input closes.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QSocketNotifier>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

void say(const QString& line) {
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

} // namespace

class Watcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    explicit Watcher(QDBusConnection bus) : m_bus(std::move(bus)) {}
    QStringList items() const { return m_items; }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QString lastService() const { return m_lastService; }
    QString lastPath() const { return m_lastPath; }

public slots:
    void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
        // The argument is a bus name (the item lives at /StatusNotifierItem) or an object path of the sender.
        if (service.startsWith(QLatin1Char('/'))) {
            m_lastService = message.service();
            m_lastPath = service;
        } else {
            m_lastService = service;
            m_lastPath = QStringLiteral("/StatusNotifierItem");
        }
        m_items << m_lastService + m_lastPath;
        say(QStringLiteral("registered %1 %2").arg(service, message.service()));
        emit StatusNotifierItemRegistered(m_lastService + m_lastPath);
    }
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierItemUnregistered(const QString& item);
    void StatusNotifierHostRegistered();

private:
    QDBusConnection m_bus;
    QStringList m_items;
    QString m_lastService;
    QString m_lastPath;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        say(QStringLiteral("error no session bus"));
        return 2;
    }
    Watcher watcher(bus);
    bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                       QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                           QDBusConnection::ExportAllProperties);
    if (!bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
        say(QStringLiteral("error the name is taken"));
        return 2;
    }
    say(QStringLiteral("ready"));

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            app.quit();
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string command = pending.substr(0, end);
            pending.erase(0, end + 1);
            QDBusInterface item(watcher.lastService(), watcher.lastPath(), QStringLiteral("org.kde.StatusNotifierItem"),
                                bus);
            if (command == "activate") {
                const QDBusMessage reply = item.call(QStringLiteral("Activate"), 0, 0);
                say(reply.type() == QDBusMessage::ErrorMessage ? QStringLiteral("error ") + reply.errorMessage()
                                                                : QStringLiteral("activated"));
            } else if (command == "status") {
                QElapsedTimer took;
                took.start();
                QDBusMessage get = QDBusMessage::createMethodCall(watcher.lastService(), watcher.lastPath(),
                                                                  QStringLiteral("org.freedesktop.DBus.Properties"),
                                                                  QStringLiteral("Get"));
                get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Status");
                const QDBusReply<QDBusVariant> reply = bus.call(get);
                const qint64 micros = took.nsecsElapsed() / 1000;
                say(reply.isValid() ? QStringLiteral("status %1 %2").arg(reply.value().variant().toString()).arg(micros)
                                    : QStringLiteral("error ") + reply.error().message());
            }
        }
    });
    return app.exec();
}

#include "StatusNotifierWatcher.moc"
