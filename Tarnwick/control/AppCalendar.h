#pragma once

// The clock and the calendar day that block statistics and the event log's age limit are counted by: the current
// time and the user's time zone, both replaceable (tests fix them).

#include <QDate>
#include <QTimeZone>

#include <functional>

namespace tw::app {

class AppCalendar {
public:
    using Clock = std::function<double()>; ///< seconds since 1970

    /// The system clock and time zone.
    AppCalendar();
    AppCalendar(Clock now, QTimeZone zone);

    double now() const;
    const QTimeZone& timeZone() const { return m_zone; }
    /// The calendar day, in the time zone, of a moment.
    QDate dayOf(double secondsSince1970) const;
    bool isDateInToday(double secondsSince1970) const;
    bool isDateInYesterday(double secondsSince1970) const;

private:
    Clock m_now;
    QTimeZone m_zone;
};

} // namespace tw::app
