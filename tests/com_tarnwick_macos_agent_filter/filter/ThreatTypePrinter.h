#pragma once

// Lets GoogleTest print a threat type by its name.

#include "shared/ThreatType.h"

#include <ostream>

namespace tw {
inline void PrintTo(ThreatType t, std::ostream* os) {
    *os << name(t);
}
} // namespace tw
