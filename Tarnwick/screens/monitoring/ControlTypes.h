#pragma once

// The app-control types that the screens use in QML, registered in this module (the control library is not a
// QML module of its own).

#include "Tarnwick/control/BlockEvent.h"
#include "Tarnwick/control/ExtensionManager.h"
#include "Tarnwick/control/Firewall.h"
#include "Tarnwick/control/StatsViewModel.h"

#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>

namespace tw::app {

struct StatsViewModelForeign {
    Q_GADGET
    QML_FOREIGN(tw::app::StatsViewModel)
    QML_NAMED_ELEMENT(StatsViewModel)
};

struct StatsRowsModelForeign {
    Q_GADGET
    QML_FOREIGN(tw::app::StatsRowsModel)
    QML_ANONYMOUS
};

struct BlockEventForeign {
    Q_GADGET
    QML_FOREIGN(tw::app::BlockEvent)
    QML_NAMED_ELEMENT(BlockEvent)
    QML_UNCREATABLE("The app has one block list")
};

struct ExtensionManagerForeign {
    Q_GADGET
    QML_FOREIGN(tw::app::ExtensionManager)
    QML_NAMED_ELEMENT(ExtensionManager)
    QML_UNCREATABLE("The app has one extension manager")
};

struct FirewallForeign {
    Q_GADGET
    QML_FOREIGN(tw::app::Firewall)
    QML_NAMED_ELEMENT(Firewall)
    QML_UNCREATABLE("The app has one filter control")
};

} // namespace tw::app
