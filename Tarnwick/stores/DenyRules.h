#pragma once

#include "Tarnwick/stores/RulesBase.h"

namespace tw::app {

/// The deny list, "BlackListPrefs", over the built-in denied app identifiers.
class DenyRules : public RulesBase {
    Q_OBJECT

public:
    /// Works on `suite` and loads at once.
    explicit DenyRules(std::shared_ptr<platform::DefaultsSuite> suite, QObject* parent = nullptr);

    /// The app's list over SharedDefaults::shared(), made on first use (on the main thread).
    static DenyRules& shared();

    std::string sharedDefaultsKey() const override;
};

} // namespace tw::app
