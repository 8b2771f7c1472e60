/*
 * Passes numbers from QML to the shared FormatData and converts the result.
 */
#include "Tarnwick/screens/monitoring/Formatting.h"

#include "shared/FormatData.h"

namespace tw::app {

QString Formatting::abbreviateNumber(qint64 n) { return QString::fromStdString(FormatData::abbreviateNumber(n)); }

} // namespace tw::app
