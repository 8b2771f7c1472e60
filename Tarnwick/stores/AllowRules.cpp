/*
 * Gives the common rule list its built-in allow domains and the key it is stored under.
 */
#include "Tarnwick/stores/AllowRules.h"

#include "shared/DefaultRules.h"
#include "shared/SharedDefaults.h"

namespace tw::app {

AllowRules::AllowRules(std::shared_ptr<platform::DefaultsSuite> suite, DenyRules& denyRules, QObject* parent)
    : RulesBase(std::move(suite), defaultAllowDomains(), {}, {}, parent), m_denyRules(denyRules) {
    // Called here because virtual calls reach this class's overrides only after the base
    // constructor is done.
    load();
}

AllowRules& AllowRules::shared() {
    // Lives as long as the program.
    static AllowRules* instance = new AllowRules(SharedDefaults::shared().groupDefaults(), DenyRules::shared());
    return *instance;
}

std::string AllowRules::sharedDefaultsKey() const {
    return SharedDefaults::AllowRulesKey;
}

} // namespace tw::app
