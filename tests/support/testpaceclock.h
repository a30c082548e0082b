#pragma once

#include "broadcast/messagepace.h"

#include <QList>
#include <QObject>
#include <QTimer>

#include <functional>

// A clock the test controls: a wait is over at once, the clock having moved
// on by its length; onWait runs first, as a user would during the wait.
class TestPaceClock : public PaceClock
{
public:
    qint64 now() const override { return m_now; }
    void wakeAfter(qint64 milliseconds, std::function<void()> wake) override
    {
        const int call = ++m_calls;
        waits.append(milliseconds);
        if (onWait)
            QTimer::singleShot(0, &m_context, onWait);
        QTimer::singleShot(1, &m_context, [this, call, milliseconds, wake] {
            if (call != m_calls)
                return; // stopped or replaced
            m_now += milliseconds;
            wake();
        });
    }
    void stop() override { ++m_calls; }
    QDateTime wallNow() const override { return wall.isValid() ? wall : PaceClock::wallNow(); }

    QList<qint64> waits;
    std::function<void()> onWait;
    // The wall clock's time, when set; it stays until the test moves it.
    QDateTime wall;

private:
    qint64 m_now = 1000000;
    int m_calls = 0;
    QObject m_context;
};
