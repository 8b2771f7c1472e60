#pragma once

// What the screens show of the filter: protected, unprotected or initializing (the filter control's
// protected_state). The cases are capitalised, as QML wants enum values.

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tw::app {
namespace protection_status {
Q_NAMESPACE
QML_NAMED_ELEMENT(ProtectionStatus)

enum class ProtectionStatus { Protected, Unprotected, Initializing };
Q_ENUM_NS(ProtectionStatus)

} // namespace protection_status

using protection_status::ProtectionStatus;

} // namespace tw::app
