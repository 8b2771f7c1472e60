#pragma once

// The store-side objects the policy screens create and read in QML, and which list a screen edits.

#include "Tarnwick/stores/WebData.h"
#include "Tarnwick/stores/WebViewModel.h"

#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>

namespace tw::app {

namespace allow_deny_type {
Q_NAMESPACE
QML_NAMED_ELEMENT(AllowDenyType)
/// The list a screen edits: the allow list or the deny list (stored as 0 and 1).
enum class AllowDenyType { Allow, Deny };
Q_ENUM_NS(AllowDenyType)
} // namespace allow_deny_type

using allow_deny_type::AllowDenyType;

/// The allow and deny screens' model, one per screen.
struct WebViewModelForeign {
    Q_GADGET
    QML_FOREIGN(tw::app::WebViewModel)
    QML_NAMED_ELEMENT(WebViewModel)
};

/// The rows of one list, as the screens read them.
struct WebDataModelForeign {
    Q_GADGET
    QML_FOREIGN(tw::app::WebDataModel)
    QML_ANONYMOUS
};

} // namespace tw::app
