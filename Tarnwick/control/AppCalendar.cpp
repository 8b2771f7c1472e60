/*
 * Converts moments to calendar days in a fixed zone, and compares days rather than elapsed hours.
 */
#include "Tarnwick/control/AppCalendar.h"

#include <QDateTime>

#include <chrono>
#include <cmath>

namespace tw::app {

AppCalendar::AppCalendar() : AppCalendar({}, QTimeZone::systemTimeZone()) {}

AppCalendar::AppCalendar(Clock now, QTimeZone zone) : m_now(std::move(now)), m_zone(std::move(zone)) {}

double AppCalendar::now() const {
    if (m_now) return m_now();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

QDate AppCalendar::dayOf(double secondsSince1970) const {
    // Rounds down, also before 1970: -0.0005 s becomes -1 ms, which in UTC is still 31 December
    // 1969, where truncation would give 1 January.
    const auto ms = static_cast<qint64>(std::floor(secondsSince1970 * 1000.0));
    return QDateTime::fromMSecsSinceEpoch(ms, m_zone).date();
}

bool AppCalendar::isDateInToday(double secondsSince1970) const {
    return dayOf(secondsSince1970) == dayOf(now());
}

bool AppCalendar::isDateInYesterday(double secondsSince1970) const {
    // Steps back one calendar day, not 24 hours, so days of 23 or 25 hours at clock changes count
    // correctly.
    return dayOf(secondsSince1970) == dayOf(now()).addDays(-1);
}

} // namespace tw::app
