#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QElapsedTimer>

#include <functional>
#include <limits>
#include <memory>

// The time a broadcast's pace goes by. Tests hand in a clock of their own, so
// that a minute-long pace needs no minute.
class PaceClock
{
public:
    virtual ~PaceClock() = default;
    // Milliseconds from any fixed point; never goes back.
    virtual qint64 now() const = 0;
    // Calls wake once, after that many milliseconds (or at once for none);
    // a new call replaces the one pending. No CPU is spent meanwhile.
    virtual void wakeAfter(qint64 milliseconds, std::function<void()> wake) = 0;
    virtual void stop() = 0;
    // The wall clock, in UTC, as the delivery record's times are; unlike
    // now(), it may jump either way.
    virtual QDateTime wallNow() const { return QDateTime::currentDateTimeUtc(); }

    // The machine's steady clock and a precise timer: a coarse one may fire
    // early, and a limit is kept exactly.
    static std::unique_ptr<PaceClock> steady();
};

// How fast a broadcast may start its messages: at most perMinute a minute,
// evenly spread (one every 60/perMinute seconds, never in bursts). No limit
// when perMinute is 0.
class MessagePace
{
public:
    explicit MessagePace(int perMinute = 0) : m_perMinute(perMinute < 0 ? 0 : perMinute) {}

    int perMinute() const { return m_perMinute; }
    // The milliseconds between two starts; rounded up, so that no minute
    // ever holds one too many.
    qint64 interval() const { return m_perMinute > 0 ? (60000 + m_perMinute - 1) / m_perMinute : 0; }
    // When the next message may start, at the earliest now, with that many
    // conversations under way whose MAIL FROM has not gone out yet; never
    // (kNotByTheClock) while they fill the minute on their own.
    static constexpr qint64 kNotByTheClock = std::numeric_limits<qint64>::max();
    qint64 nextStart(qint64 now, int mailStillToCome = 0) const;
    // A conversation started, and later its MAIL FROM went out.
    void conversationStarted(qint64 at);
    void mailStarted(qint64 at);
    // The server asked to go slower: half the limit, or with none half the
    // rate so far (the MAIL FROMs over the time since the first start, at
    // least kShortestRun). Never below kSlowest a minute, unless the limit
    // already is; no limit still while no message has started. The new limit.
    int slowDown(qint64 now);
    static constexpr int kSlowest = 6;
    static constexpr qint64 kShortestRun = 10000;

private:
    int m_perMinute;
    bool m_started = false;
    qint64 m_firstStart = 0;
    qint64 m_planned = 0; // when the last start was due
    qint64 m_mailCount = 0;
    QList<qint64> m_recentMail; // the last minute's MAIL FROMs, oldest first
};

// A reply that asks the client to go slower: a 421 (the server closes the
// connection) or a 4xx speaking of a rate or too many connections or messages.
bool asksToSlowDown(const QString &code, const QString &text);
// Of those, one that refuses a connection rather than a message: a 421 to the
// greeting, or one speaking of too many connections.
bool refusesConnection(const QString &code, const QString &text, bool atGreeting);
