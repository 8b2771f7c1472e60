// activation_probe <app tree>: activates the extension bundled in the app tree on the bus in TARNWICK_BUS_ADDRESS,
// through the app's own filter control and extension manager, as whatever user runs it; then prints every line the
// app logged ("line ..."), the protection state ("state Protected|Unprotected|Initializing") and whether the
// activation waits for approval ("requiresApproval 0|1"). It ends once the activation settled or after 20 s.

#include "Tarnwick/control/ExtensionManager.h"
#include "Tarnwick/control/Firewall.h"
#include "platform/oslog/OSLog.h"
#include "shared/SharedDefaults.h"

#include <QCoreApplication>
#include <QMetaEnum>
#include <QTimer>

#include <cstdio>
#include <mutex>
#include <vector>

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: activation_probe <Tarnwick.app>\n");
        return 2;
    }
    tw::setMainBundleIdentifier("com.tarnwick.macos.agent");
    tw::oslog::forceStderr(true);
    std::mutex mutex;
    std::vector<std::string> lines;
    tw::oslog::addObserver([&](const tw::oslog::Entry& e) {
        if (e.category != "default") return;
        std::lock_guard lock(mutex);
        lines.push_back(e.message);
    });

    auto bundle = tw::platform::Bundle::atPath(argv[1]);
    if (!bundle) return 2;
    const auto bus = tw::platform::BusAddress::fromEnvironment();
    tw::platform::FilterManager filterManager(bus, "Q3VN8KT2XW.com.tarnwick.macos.agent.filter.TarnwickFilter");
    tw::platform::SystemExtensionManager systemExtensions(bus, *bundle);
    tw::platform::DistributedNotificationCenter center;
    tw::platform::UserNotificationCenter notifications;
    tw::app::AppPlatform platform{*bundle};
    platform.bus = bus;
    platform.filterManager = &filterManager;
    platform.systemExtensions = &systemExtensions;
    platform.distributedCenter = &center;
    platform.userNotifications = &notifications;

    tw::app::Firewall firewall(platform);
    tw::app::ExtensionManager manager(platform, firewall);
    firewall.setRequiresApprovalHandler([&](bool value) { manager.setRequiresApproval(value); });

    auto finish = [&] {
        std::lock_guard lock(mutex);
        for (const auto& line : lines)
            std::printf("line %s\n", line.c_str());
        const auto state = QMetaEnum::fromType<tw::app::ProtectionStatus>().valueToKey(int(firewall.protectedState()));
        std::printf("state %s\nrequiresApproval %d\n", state, manager.requiresApproval() ? 1 : 0);
        std::fflush(stdout);
        application.quit();
    };
    // Start once the first load has answered, so the activation is the only thing under way.
    QTimer poll;
    bool started = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        {
            std::lock_guard lock(mutex);
            bool loaded = false;
            for (const auto& line : lines)
                loaded = loaded || line.find("load the filter configuration") != std::string::npos ||
                         line == "Successfully loaded the filter configuration";
            if (!loaded) return;
        }
        if (!started) {
            started = true;
            manager.activateExtension();
            return;
        }
        if (manager.requiresApproval() || firewall.status() != tw::app::Firewall::Status::indeterminate) finish();
    });
    poll.start(20);
    QTimer::singleShot(20000, finish);
    return application.exec();
}
