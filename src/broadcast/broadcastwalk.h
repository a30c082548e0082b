#pragma once

#include "broadcast/deliveryend.h"
#include "broadcast/messagepace.h"
#include "store/addressarray.h"
#include "store/connectionsettings.h"
#include "store/deliveryrecord.h"

#include <QDateTime>
#include <QHash>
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
    BroadcastWalk(Broadcast &broadcast, DeliveryRecord *record, const AddressArray &addresses);

    // Addresses on the do-not-mail list (as SubscriberAddress::matchKey
    // gives them) get no conversation: each is recorded as skipped.
    void setDoNotMail(const QSet<QString> &keys) { m_doNotMail = keys; }
    // Addresses whose message the placeholders would leave unfit (by match
    // key, with the reason): skipped and recorded the same way.
    void setSkips(const QHash<QString, QString> &reasons) { m_skips = reasons; }

    // To the end of the list, a stop, the daily limit or a failure of the
    // record; the retries still waiting are left to the resume (the record
    // marks them with their failure).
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
    // The server refused the message for its size before MAIL FROM: so it
    // would be for every address. That one is left to the resume.
    bool stopsForTooLarge(int index, const DeliveryEnd &end);
    // The lines after an address's own, the slowing down and the next try;
    // paceAtStart: m_paceChanges when its conversation started.
    void afterDelivery(int index, int triesDone, DeliveryOutcome outcome, const DeliveryEnd &end,
                       const RecordedDelivery &result, int paceAtStart);
    // The server refused a connection or asked to go slower: fewer
    // connections, else a slower pace, for the rest of the broadcast.
    void slowDown(const SmtpReply &reply, bool atGreeting);
    // Its next try is queued.
    bool retryQueued(int index) const;
    // The record's version of the message that delivery carries, noted in end.
    bool noteVersion(const SmtpDelivery &delivery, DeliveryEnd *end);
    // The addresses not walked yet, retries included.
    int left() const { return m_count - m_nextFresh + int(m_retries.size()); }
    void log(const QString &line);

    Broadcast &m_broadcast;
    PaceClock &m_clock;
    DeliveryRecord *m_record;
    AddressArray m_addresses;
    QSet<QString> m_doNotMail;
    QHash<QString, QString> m_skips;
    int m_count = 0;
    PaceSettings m_paceSettings;
    MessagePace m_pace;
    // Connections at once, fewer once a server refused one.
    int m_connectionsAtOnce = 1;
    // Changes of the pace so far: a refusal to a conversation started before
    // the last one was answered by it already.
    int m_paceChanges = 0;
    qint64 m_sent = 0;
    qint64 m_walkStarted = 0;
    qint64 m_lastProgress = 0;
    // The day's deliveries, over every broadcast, on the pace clock: those
    // of the record as long ago as the wall clock says at the start, this
    // run's as they come, so that a jump of the wall clock meanwhile neither
    // frees nor blocks any.
    QVector<qint64> m_deliveredToday;
    QList<PendingRetry> m_retries;
    int m_nextFresh = 0;
    StoreError m_recordFailure;
    bool m_stopped = false;
};
