/*
 * Wraps restrictions in a QVariant, keeping "none known" distinct from "known, with all four flags
 * false".
 */
#include "Tarnwick/stores/RestrictionFlags.h"

namespace tw::app {

QVariant RestrictionFlags::toVariant(const std::optional<Restrictions>& restrictions) {
    if (!restrictions) return {};
    // Filled by position: the order must follow the members' declaration, as swapped bools would
    // still compile.
    return QVariant::fromValue(RestrictionFlags{restrictions->training, restrictions->geographyLock,
                                                restrictions->allowLock, restrictions->denyLock});
}

} // namespace tw::app
