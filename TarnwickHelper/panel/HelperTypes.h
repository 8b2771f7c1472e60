#pragma once

// The helper's objects as QML types of this module: `StatusManager {}` (the panel's flag) and the entry's
// operations the panel calls (`TarnwickHelperApp`, made in C++ and handed in).

#include "TarnwickHelper/core/StatusManager.h"
#include "TarnwickHelper/core/TarnwickHelperApp.h"

#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>

namespace tw::helper {

struct StatusManagerForeign {
    Q_GADGET
    QML_FOREIGN(tw::helper::StatusManager)
    QML_NAMED_ELEMENT(StatusManager)
};

struct TarnwickHelperAppForeign {
    Q_GADGET
    QML_FOREIGN(tw::helper::TarnwickHelperApp)
    QML_NAMED_ELEMENT(TarnwickHelperApp)
    QML_UNCREATABLE("The helper has one entry, made in C++")
};

} // namespace tw::helper
