#pragma once

#include "Tarnwick/stores/DenyRules.h"

namespace tw::app {

/// The allow list, "WhiteListPrefs", over the built-in allow domains. It knows the deny list, against which
/// a new allow entry is checked.
class AllowRules : public RulesBase {
    Q_OBJECT

public:
    /// Works on `suite` and loads at once.
    AllowRules(std::shared_ptr<platform::DefaultsSuite> suite, DenyRules& denyRules, QObject* parent = nullptr);

    /// The app's list over SharedDefaults::shared(), made on first use (on the main thread), after
    /// DenyRules::shared().
    static AllowRules& shared();

    std::string sharedDefaultsKey() const override;
    DenyRules& denyRules() const { return m_denyRules; }

private:
    DenyRules& m_denyRules;
};

} // namespace tw::app
