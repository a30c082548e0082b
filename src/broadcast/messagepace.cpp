#include "broadcast/messagepace.h"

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
// How late a start may be and still be made up for by the next ones.
constexpr qint64 kCatchUpMs = 5;

} // namespace

std::unique_ptr<PaceClock> PaceClock::steady()
{
    return std::make_unique<SteadyPaceClock>();
}

qint64 MessagePace::nextStart(qint64 now, int mailStillToCome) const
{
    if (m_perMinute == 0 || !m_started)
        return now;
    qint64 next = std::max(now, m_planned + interval());
    // A conversation starts no earlier than a minute after the MAIL FROM of
    // the message perMinute back, and its own MAIL FROM comes later still: so
    // no minute holds more than the limit, however late the timers woke or
    // slow the servers answered. The MAIL FROMs still to come of the other
    // conversations may fall into any minute: they count as sent now.
    const int room = m_perMinute - std::max(0, mailStillToCome);
    if (room <= 0)
        return kNotByTheClock;
    if (m_recentMail.size() >= room)
        next = std::max(next, m_recentMail.at(m_recentMail.size() - room) + kMinute);
    return next;
}

void MessagePace::conversationStarted(qint64 at)
{
    // The plan goes on from where it was, so that a timer's few
    // milliseconds late do not add up over a long broadcast; a start later
    // than that (a slow conversation) is the new plan: no burst to catch up.
    m_planned = m_started ? std::min(at, std::max(m_planned + interval(), at - kCatchUpMs)) : at;
    if (!m_started)
        m_firstStart = at;
    m_started = true;
}

void MessagePace::mailStarted(qint64 at)
{
    ++m_mailCount;
    m_recentMail.append(at);
    while (!m_recentMail.isEmpty() && m_recentMail.first() <= at - kMinute)
        m_recentMail.removeFirst();
}

int MessagePace::slowDown(qint64 now)
{
    if (m_perMinute > 0) {
        m_perMinute = std::min(m_perMinute, std::max(kSlowest, m_perMinute / 2));
        return m_perMinute;
    }
    // Near the start the last minute holds next to nothing: the rate is the
    // run's, over its first seconds at least.
    if (m_mailCount == 0)
        return 0;
    const qint64 ran = std::max(kShortestRun, now - m_firstStart);
    const qint64 halved = m_mailCount * kMinute / ran / 2;
    m_perMinute = int(std::clamp<qint64>(halved, kSlowest, std::numeric_limits<int>::max()));
    return m_perMinute;
}

bool asksToSlowDown(const QString &code, const QString &text)
{
    if (code == QLatin1String("421"))
        return true;
    if (!code.startsWith(QLatin1Char('4')))
        return false;
    static const QRegularExpression rate(
        QStringLiteral("\\brate\\b|rate.?limit|too many (connections|messages|mails|emails|recipients)"
                       "|too fast|slow down|throttl"),
        QRegularExpression::CaseInsensitiveOption);
    return rate.match(text).hasMatch();
}

bool refusesConnection(const QString &code, const QString &text, bool atGreeting)
{
    if (!code.startsWith(QLatin1Char('4')))
        return false;
    if (atGreeting && code == QLatin1String("421"))
        return true;
    static const QRegularExpression connections(
        QStringLiteral("too many\\b[^.;]*\\b(connections|sessions)\\b"),
        QRegularExpression::CaseInsensitiveOption);
    return connections.match(text).hasMatch();
}
