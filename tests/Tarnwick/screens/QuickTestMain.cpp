// Qt Quick Test runner of the screens: each tst_*.qml under quick/ runs in an engine readied as the app
// readies its own (module imports, theme image providers), in the light scheme, with the Fusion style. The
// program runs with a journal of its own where it can (root), so the log view reads what the test wrote.

#include "Tarnwick/common/AppLogger.h"
#include "Tarnwick/screens/monitoring/RightBarViewModel.h"
#include "Tarnwick/screens/theme/ScreensEngine.h"
#include "shared/SharedDefaults.h"
#include "tests/Tarnwick/common/PrivateJournal.h"
#include "tests/support/ScreensTestStart.h"

#include <QJSEngine>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

namespace {
std::optional<std::string> g_noJournal;
}

// What the QML tests build their screens from: view models that follow lists the test hands in.
class ScreensFixtures : public QObject {
    Q_OBJECT
    /// Why the program has no journal of its own (empty when it has one).
    Q_PROPERTY(QString noJournal READ noJournal CONSTANT)
public:
    QString noJournal() const { return QString::fromStdString(g_noJournal.value_or("")); }
    /// Writes a line to the app's log (the journal the log store reads).
    Q_INVOKABLE void writeLog(const QString& text) { tw::app::appLogger().info("%{public}s", text.toStdString()); }
    /// An alert panel model that follows nothing but push().
    Q_INVOKABLE QObject* alertModel() {
        auto* vm = new tw::app::RightBarViewModel();
        QJSEngine::setObjectOwnership(vm, QJSEngine::JavaScriptOwnership);
        return vm;
    }
    /// Hands the model a log: each entry {id, type, time, host?, process?, address?, port?}.
    Q_INVOKABLE void push(QObject* model, const QVariantList& events) {
        std::vector<tw::EventLog> log;
        for (const QVariant& v : events) {
            const QVariantMap m = v.toMap();
            tw::EventLog e{.id = m["id"].toString().toStdString(),
                           .threatType = tw::threatTypeFromRaw(m["type"].toInt()).value_or(tw::ThreatType::None),
                           .timestamp = m["time"].toDouble()};
            auto text = [&m](const char* key) -> std::optional<std::string> {
                if (!m.contains(key)) return std::nullopt;
                return m[key].toString().toStdString();
            };
            e.hostname = text("host");
            e.processName = text("process");
            e.ipAddress = text("address");
            e.port = text("port");
            log.push_back(std::move(e));
        }
        qobject_cast<tw::app::RightBarViewModel*>(model)->receive(std::move(log));
    }
};

class ScreensTestSetup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable() { tw::test::startScreens("com.tarnwick.macos.agent"); }
    void qmlEngineAvailable(QQmlEngine* engine) {
        tw::app::setUpScreensEngine(*engine);
        engine->rootContext()->setContextProperty(QStringLiteral("fixtures"), &m_fixtures);
    }

private:
    ScreensFixtures m_fixtures;
};

int main(int argc, char** argv) {
    g_noJournal = tw::test::enterPrivateJournal(argc, argv);
    ScreensTestSetup setup;
    return quick_test_main_with_setup(argc, argv, "screens", QUICK_TEST_SOURCE_DIR, &setup);
}
#include "QuickTestMain.moc"
