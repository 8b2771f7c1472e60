#pragma once

// The log store (the app's and the helper's, in the programs' common library) as a QML type of this module:
// `LogWindow { logs: LogStore {} }`.

#include "Tarnwick/common/LogStore.h"

#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>

namespace tw::app {

struct LogStoreForeign {
    Q_GADGET
    QML_FOREIGN(tw::app::LogStore)
    QML_NAMED_ELEMENT(LogStore)
};

} // namespace tw::app
