#pragma once

#include <QDateTime>

// The local time for the Date line without asking the C library for the
// time zone at every message (glibc checks /etc/localtime each time). The
// offset from UTC is taken again at each new minute: offsets change on a
// minute's boundary, and a new zone setting shows within a minute.
class LocalClock
{
public:
    QDateTime now() { return at(QDateTime::currentMSecsSinceEpoch()); }
    // The local time of an instant, with the offset in force then.
    QDateTime at(qint64 msecsSinceEpoch);

private:
    qint64 m_minuteStart = 0;
    qint64 m_minuteEnd = 0; // empty until the first call
    int m_offsetSeconds = 0;
};
