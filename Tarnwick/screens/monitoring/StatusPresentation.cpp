/*
 * Turns the protection state into translated texts, symbols and colour names, keeping nothing
 * between calls. Texts are translated at each call, so a caller that stores a result keeps its
 * language until it asks again.
 */
#include "Tarnwick/screens/monitoring/StatusPresentation.h"

#include <QCoreApplication>

namespace tw::app {
namespace {

// The context must equal the one in the QT_TRANSLATE_NOOP marks; otherwise the lookup finds
// nothing and returns the English source.
QString text(const char* source) { return QCoreApplication::translate("DetailToolbar", source); }

} // namespace

StatusHeader statusHeader(ProtectionStatus state, const std::optional<Restrictions>& restrictions) {
    // Tested before the switch, which would return the plain protected header. Absent restrictions
    // count as no training.
    if (state == ProtectionStatus::Protected && restrictions && restrictions->training) {
        return {"exclamationmark.shield", text(QT_TRANSLATE_NOOP("DetailToolbar", "Training Mode")), "AccentColor"};
    }
    switch (state) {
    case ProtectionStatus::Protected:
        return {"lock.shield", text(QT_TRANSLATE_NOOP("DetailToolbar", "Protected")), "green"};
    case ProtectionStatus::Unprotected:
        return {"lock.circle.dotted", text(QT_TRANSLATE_NOOP("DetailToolbar", "Unprotected")), "red"};
    case ProtectionStatus::Initializing:
        // Leaves the switch for the shared return below, which also ends the function for a value
        // outside the enum.
        break;
    }
    return {"arrow.clockwise", text(QT_TRANSLATE_NOOP("DetailToolbar", "Initializing")), "AccentColor"};
}

StopStartLook stopStartLook(ProtectionStatus state, bool disableStopStart) {
    switch (state) {
    case ProtectionStatus::Protected:
        return {text(QT_TRANSLATE_NOOP("DetailToolbar", "Stop")), "red", disableStopStart};
    case ProtectionStatus::Unprotected:
        return {text(QT_TRANSLATE_NOOP("DetailToolbar", "Start")), "green", disableStopStart};
    case ProtectionStatus::Initializing:
        break;
    }
    return {text(QT_TRANSLATE_NOOP("DetailToolbar", "Initializing..")), "AccentColor", true};
}

} // namespace tw::app
