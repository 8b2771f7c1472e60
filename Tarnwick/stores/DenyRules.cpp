/*
 * Gives RulesBase the built-in denied apps and the deny list's suite key.
 */
#include "Tarnwick/stores/DenyRules.h"

#include "Tarnwick/stores/StoreSupport.h"
#include "shared/DefaultRules.h"
#include "shared/SharedDefaults.h"

namespace tw::app {

DenyRules::DenyRules(std::shared_ptr<platform::DefaultsSuite> suite, QObject* parent)
    : RulesBase(std::move(suite), {}, defaultDenyApps(), {}, parent) {
    // Called here and not from the base's constructor, where the virtual sharedDefaultsKey() would
    // not yet resolve to this class.
    load();
}

DenyRules& DenyRules::shared() {
    // Lives as long as the program.
    static DenyRules* instance = new DenyRules(SharedDefaults::shared().groupDefaults());
    return *instance;
}

std::string DenyRules::sharedDefaultsKey() const {
    return SharedDefaults::DenyRulesKey;
}

} // namespace tw::app
