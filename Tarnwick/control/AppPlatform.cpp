/*
 * Assembles the production services once, on first use, into an object that lives until the
 * program ends. The managers are borrowed pointers to shared instances, while the two suites are
 * held by shared pointer.
 */
#include "Tarnwick/control/AppPlatform.h"

#include "shared/SharedDefaults.h"

namespace tw::app {

AppPlatform& AppPlatform::system() {
    static AppPlatform* platform = [] {
        auto* p = new AppPlatform{platform::Bundle::main()};
        // An identifier that was set earlier is kept; a bundle without one leaves it empty.
        if (mainBundleIdentifier().empty()) setMainBundleIdentifier(p->mainBundle.bundleIdentifier().value_or(""));
        auto& defaults = SharedDefaults::shared();
        p->groupDefaults = defaults.groupDefaults();
        p->standardDefaults = defaults.standardDefaults();
        p->bus = platform::BusAddress::fromEnvironment();
        p->filterManager = &platform::FilterManager::shared();
        p->systemExtensions = &platform::SystemExtensionManager::shared();
        p->distributedCenter = &platform::DistributedNotificationCenter::defaultCenter();
        p->userNotifications = &platform::UserNotificationCenter::current();
        p->workspace = &platform::Workspace::shared();
        // Noted only once, while the object is built; lists written later do not change it.
        p->listsStoredAtStart = holdsPolicyLists(p->groupDefaults.get());
        return p;
    }();
    return *platform;
}

bool holdsPolicyLists(const platform::DefaultsSuite* suite) {
    if (!suite) return false;
    for (const char* key : {SharedDefaults::AllowRulesKey, SharedDefaults::DenyRulesKey, SharedDefaults::GeoRulesKey})
        if (suite->object(key)) return true;
    return false;
}

} // namespace tw::app
