/*
 * Works out when the next message may start, from the time of the last start and a pace per
 * minute, where 0 means no limit. messageStarted() has to be told of the starts, since nextStart()
 * and slowDown() rest on those times. The steady clock supplies the time and holds one pending
 * wake-up, which a new one replaces.
 */
#include "mail/messagepace.h"

#include <QRegularExpression>

#include <algorithm>
#include <limits>

#include <memory>

namespace {

class SteadyPaceClock : public PaceClock
{
public:
    SteadyPaceClock()
    {
        m_elapsed.start();
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            // The wake may set the next one.
            const std::function<void()> wake = std::move(m_wake);
            // A moved-from std::function is left in an unspecified state, so it is emptied by
            // hand, before the call can set another.
            m_wake = nullptr;
            if (wake)
                wake();
        });
    }
    qint64 now() const override { return m_elapsed.elapsed(); }
    void wakeAfter(qint64 milliseconds, std::function<void()> wake) override
    {
        m_wake = std::move(wake);
        m_timer.start(int(std::clamp<qint64>(milliseconds, 0, std::numeric_limits<int>::max())));
    }
    void stop() override
    {
        m_timer.stop();
        m_wake = nullptr;
    }

private:
    QElapsedTimer m_elapsed;
    QTimer m_timer;
    std::function<void()> m_wake;
};

constexpr qint64 kMinute = 60000;

} // namespace

std::unique_ptr<PaceClock> PaceClock::steady()
{
    return std::make_unique<SteadyPaceClock>();
}

qint64 MessagePace::nextStart(qint64 now) const
{
    if (m_perMinute == 0 || !m_started)
        return now;
    return std::max(now, m_lastStart + interval());
}

void MessagePace::messageStarted(qint64 at)
{
    m_started = true;
    m_lastStart = at;
    m_recentStarts.append(at);
    // A start exactly 60000 ms old is dropped, the same limit as in startsInLastMinute().
    while (!m_recentStarts.isEmpty() && m_recentStarts.first() <= at - kMinute)
        m_recentStarts.removeFirst();
}

int MessagePace::startsInLastMinute(qint64 now) const
{
    return int(std::count_if(m_recentStarts.cbegin(), m_recentStarts.cend(),
                             [now](qint64 at) { return at > now - kMinute; }));
}

int MessagePace::slowDown(qint64 now)
{
    // Without a limit the real rate is halved: 45 starts in the last minute give a pace of 22. The
    // floor of 1 matters because 0 would lift the limit.
    const int from = m_perMinute > 0 ? m_perMinute : startsInLastMinute(now);
    m_perMinute = std::max(1, from / 2);
    return m_perMinute;
}

bool asksToSlowDown(const QString &code, const QString &text)
{
    if (code == QLatin1String("421"))
        return true;
    // A 421 counts whatever its text; other 4xx replies need the wording below, and a 550 does not
    // count even with "too many recipients".
    if (!code.startsWith(QLatin1Char('4')))
        return false;
    static const QRegularExpression rate(
        QStringLiteral("\\brate\\b|rate.?limit|too many (connections|messages|mails|emails|recipients)"
                       "|too fast|slow down|throttl"),
        QRegularExpression::CaseInsensitiveOption);
    return rate.match(text).hasMatch();
}
