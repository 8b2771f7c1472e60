#pragma once

// How the detail toolbar shows the protection state: the status header (symbol, label, colour) and the
// start/stop button (title, colour, whether it can be pressed). Colours are names of the asset catalogue.

#include "Tarnwick/control/ProtectionStatus.h"
#include "shared/Restrictions.h"

#include <QString>

#include <optional>

namespace tw::app {

struct StatusHeader {
    QString symbol;
    QString label;
    QString colorName;
    bool operator==(const StatusHeader&) const = default;
};

struct StopStartLook {
    QString title;
    QString colorName;
    bool disabled = false;
    bool operator==(const StopStartLook&) const = default;
};

/// Training mode shows only while protected and the restrictions say training; otherwise the plain state.
StatusHeader statusHeader(ProtectionStatus state, const std::optional<Restrictions>& restrictions);
/// "Initializing.." is never pressable; "Stop" and "Start" are unless the suite's "DisableStopStart" is set.
StopStartLook stopStartLook(ProtectionStatus state, bool disableStopStart);

} // namespace tw::app
