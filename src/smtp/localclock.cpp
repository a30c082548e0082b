#include "smtp/localclock.h"

QDateTime LocalClock::at(qint64 msecsSinceEpoch)
{
    constexpr qint64 minute = 60 * 1000;
    // Outside the minute whose offset is known, the clock set back included.
    if (msecsSinceEpoch < m_minuteStart || msecsSinceEpoch >= m_minuteEnd) {
        m_offsetSeconds =
            QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::LocalTime).offsetFromUtc();
        qint64 start = msecsSinceEpoch - msecsSinceEpoch % minute;
        if (msecsSinceEpoch % minute < 0)
            start -= minute;
        m_minuteStart = start;
        m_minuteEnd = start + minute;
    }
    return QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::OffsetFromUTC, m_offsetSeconds);
}
