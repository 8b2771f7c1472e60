/*
 * Derives the dashboard grid from its width alone; columnWidth calls columnCount, so both agree on
 * the number of columns.
 */
#include "Tarnwick/screens/monitoring/DashboardLayout.h"

#include <algorithm>
#include <cmath>

namespace tw::app {

double DashboardLayout::tileHeight(double width) {
    if (width < 1000) return 160;
    if (width < 1400) return 180;
    if (width < 1800) return 200;
    return 220;
}

int DashboardLayout::columnCount(double width) {
    // The last column needs no gap after it, so one is added back: 1110 gives 1110 - 30 + 15 =
    // 1095, and 1095 / 365 = 3 columns.
    const double room = width - 2 * kPadding + kSpacing;
    return std::max(1, int(std::floor(room / (kMinimumColumnWidth + kSpacing))));
}

double DashboardLayout::columnWidth(double width) {
    const int columns = columnCount(width);
    return std::max(0.0, (width - 2 * kPadding - (columns - 1) * kSpacing) / columns);
}

} // namespace tw::app
