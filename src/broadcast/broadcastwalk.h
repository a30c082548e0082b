#pragma once

#include "broadcast/deliveryend.h"
#include "broadcast/messagepace.h"
#include "store/connectionsettings.h"
#include "store/deliveryrecord.h"

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>

class Broadcast;

// An address that failed for now, waiting for its next try.
struct PendingRetry
{
    int index = 0;
    int triesDone = 0; // conversations so far
    qint64 due = 0;    // on the pace clock
};

// One broadcast's walk through its addresses, over one connection or several
// at once (SeveralConnections): where it stands, and the steps both ways
// share. The pace, the daily limit and the retries are the walk's, so they
// hold for all connections together.
class BroadcastWalk
{
public:
    // record: none when the broadcast keeps none (the benchmark).
    BroadcastWalk(Broadcast &broadcast, DeliveryRecord *record, const QStringList &addresses);

    // Addresses on the do-not-mail list (as SubscriberAddress::matchKey
    // gives them) get no conversation: each is recorded as skipped.
    void setDoNotMail(const QSet<QString> &keys) { m_doNotMail = keys; }

    // To the end of the list, a stop, the daily limit or a failure of the
    // record; the retries still waiting are left to the resume.
    void run();
    const StoreError &recordFailure() const { return m_recordFailure; }
    bool stopped() const { return m_stopped; }

private:
    friend class SeveralConnections;

    void walkOneConnection();
    // An address that gets no conversation at all: the line logged in its
    // place and its row in the record. None for one that gets one.
    struct Skip
    {
        QString line;
        RecordedDelivery result;
    };
    std::optional<Skip> skipOf(const QString &address) const;
    // The retry whose wait is over goes first; the rest wait for the end of
    // the list. None when a fresh address is next.
    QList<PendingRetry>::iterator soonestRetryDue(qint64 now);
    bool dailyLimitAllows(int underWay);
    void logDailyLimitStop();
    void logStopAfter();
    void logProgress();
    bool stopsForUnsendableSettings(int index, DeliveryOutcome outcome);
    bool stopsForRefusedSignIn(const DeliveryEnd &end);
    // The lines after an address's own, the slowing down and the next try.
    void afterDelivery(int index, int triesDone, DeliveryOutcome outcome, const DeliveryEnd &end,
                       const RecordedDelivery &result);
    // The record's version of the message that delivery carries, noted in end.
    bool noteVersion(const SmtpDelivery &delivery, DeliveryEnd *end);
    // The addresses not walked yet, retries included.
    int left() const { return m_count - m_nextFresh + int(m_retries.size()); }
    void log(const QString &line);

    Broadcast &m_broadcast;
    PaceClock &m_clock;
    DeliveryRecord *m_record;
    QStringList m_addresses;
    QSet<QString> m_doNotMail;
    int m_count = 0;
    PaceSettings m_paceSettings;
    MessagePace m_pace;
    qint64 m_sent = 0;
    qint64 m_walkStarted = 0;
    qint64 m_lastProgress = 0;
    // The day's deliveries, over every broadcast, from the record.
    QVector<QDateTime> m_deliveredToday;
    QList<PendingRetry> m_retries;
    int m_nextFresh = 0;
    StoreError m_recordFailure;
    bool m_stopped = false;
};
