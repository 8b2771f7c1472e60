// Qt Quick Test runner of the helper's panel: each tst_*.qml under quick/ runs in an engine readied as the
// helper readies its own, in the light scheme, with the Fusion style. `fixture.helperApp` is a real helper entry
// whose bundle lies in a temporary tree laid out like the installed one; the app in that tree is a script that
// records that it was started.

#include "Tarnwick/screens/theme/ScreensEngine.h"
#include "TarnwickHelper/core/HelperXPC.h"
#include "TarnwickHelper/core/StatusManager.h"
#include "TarnwickHelper/core/TarnwickHelperApp.h"
#include "platform/workspace/Workspace.h"
#include "shared/SharedDefaults.h"
#include "tests/support/ScreensTestStart.h"
#include "tests/support/TempDir.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

#include <filesystem>
#include <fstream>

class PanelFixture : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* helperApp READ helperApp CONSTANT)
    Q_PROPERTY(int quits READ quits NOTIFY quitsChanged)

public:
    PanelFixture() {
        const auto app = m_dir.path() / "Tarnwick.app";
        m_helperBundle = app / "Contents/Library/LoginItems/TarnwickHelper.app";
        m_record = m_dir.path() / "opened";
        std::filesystem::create_directories(m_helperBundle / "Contents/MacOS");
        std::filesystem::create_directories(app / "Contents/MacOS");
        const auto program = app / "Contents/MacOS/Tarnwick";
        std::ofstream(program) << "#!/bin/sh\necho \"$0\" > '" << m_record.string() << ".part' && mv '"
                               << m_record.string() << ".part' '" << m_record.string() << "'\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);

        tw::helper::TarnwickHelperApp::Parts parts;
        parts.status = &m_status;
        parts.xpc = &m_xpc;
        parts.bundle = tw::platform::Bundle::atPath(m_helperBundle);
        parts.terminate = [this] {
            ++m_quits;
            emit quitsChanged();
        };
        parts.openApplication = [this](const std::filesystem::path& bundle) {
            m_requests << QString::fromStdString(bundle.string());
            tw::platform::Workspace::shared().openApplication(bundle, [](auto, auto) {});
        };
        m_app = std::make_unique<tw::helper::TarnwickHelperApp>(std::move(parts));
    }

    QObject* helperApp() const { return m_app.get(); }
    int quits() const { return m_quits; }
    /// The bundles the helper asked to open, in order.
    Q_INVOKABLE QStringList requests() const { return m_requests; }
    /// The app the helper would open.
    Q_INVOKABLE QString appBundle() const { return QString::fromStdString((m_dir.path() / "Tarnwick.app").string()); }
    /// What the started stand-in wrote: its own path, once it ran.
    Q_INVOKABLE QString launchedProgram() const {
        std::ifstream in(m_record);
        std::string line;
        std::getline(in, line);
        return QString::fromStdString(line);
    }

signals:
    void quitsChanged();

private:
    tw::test::TempDir m_dir{"tw-helper-panel"};
    std::filesystem::path m_helperBundle;
    std::filesystem::path m_record;
    tw::helper::StatusManager m_status;
    tw::helper::HelperXPC m_xpc{m_status, {}};
    std::unique_ptr<tw::helper::TarnwickHelperApp> m_app;
    QStringList m_requests;
    int m_quits = 0;
};

class PanelTestSetup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable() { tw::test::startScreens("com.tarnwick.macos.agent.helper"); }
    void qmlEngineAvailable(QQmlEngine* engine) {
        tw::app::setUpScreensEngine(*engine);
        m_fixture = std::make_unique<PanelFixture>();
        engine->rootContext()->setContextProperty(QStringLiteral("fixture"), m_fixture.get());
    }
    void cleanupTestCase() { m_fixture.reset(); }

private:
    std::unique_ptr<PanelFixture> m_fixture;
};

QUICK_TEST_MAIN_WITH_SETUP(helper_panel, PanelTestSetup)
#include "PanelTestMain.moc"
