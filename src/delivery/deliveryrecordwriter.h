#pragma once

#include "delivery/deliveryrecord.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// A DeliveryRecord run on a thread of its own, with its own connection (Qt's
// connections belong to the thread that opened them), so that a broadcast's
// commits cost its window next to nothing. The calls keep DeliveryRecord's
// meaning and order: every call runs on that thread in the order made.
//
// The walk's writes (reserve, recordOutcome, forgetOutcome, markWaiting)
// return at once; the first of them to fail stops the ones after it, and
// its error is what they, failure() and every later call return. The other
// calls wait for what was queued before them and for their own answer, so
// a read sees every write made before it. Whoever must not go on before the
// writes are on the disk asks whenWritten() and waits in its event loop.
class DeliveryRecordWriter : public QObject
{
    Q_OBJECT

public:
    explicit DeliveryRecordWriter(QObject *parent = nullptr);
    ~DeliveryRecordWriter() override; // what is queued is written first

    StoreError open();

    StoreError broadcasts(QVector<BroadcastSummary> *list);
    StoreError deliveries(qint64 broadcast, QVector<RecordedDelivery> *list);
    StoreError resumeOffer(const QString &subject, const QString &body, const QStringList &listNow,
                           std::optional<ResumeOffer> *offer);
    StoreError startBroadcast(const QString &subject, const QString &body,
                              const QStringList &walk);
    StoreError continueBroadcast(qint64 broadcast, const QStringList &walk);
    qint64 currentBroadcast() const { return m_broadcast; }

    StoreError reserve(int index);
    StoreError recordOutcome(int index, const RecordedDelivery &result);
    StoreError forgetOutcome(int index);
    StoreError markWaiting(int index, bool waiting);

    StoreError deliveredSince(const QDateTime &since, QVector<QDateTime> *times);
    StoreError endBroadcast(bool stopped);

    // The first write that failed, as far as is known now; no wait.
    StoreError failure() const;
    // Waits until everything queued is written: the first failure, if any.
    StoreError flush();
    // Calls then(failure) in this object's thread once everything queued so
    // far is written (at once if it is), unless context is gone by then.
    void whenWritten(QObject *context, std::function<void(const StoreError &)> then);

    // Tests: each write of the walk waits this long first, so that work
    // stays queued.
    void setWriteDelay(int microseconds) { m_writeDelayUs = microseconds; }

private:
    using Job = std::function<StoreError(DeliveryRecord &)>;
    struct Queued
    {
        Job job;
        bool stopsAtFailure = false; // skipped once a write before it failed
        std::function<void(const StoreError &)> answer; // on the writer's thread
    };
    struct Waiter
    {
        quint64 ticket = 0;
        QPointer<QObject> context;
        std::function<void(const StoreError &)> then;
    };

    void post(Queued queued);
    StoreError write(Job job);
    StoreError call(Job job, bool stopsAtFailure = false);
    void run();
    void deliverWritten();

    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    // Under m_mutex:
    std::deque<Queued> m_queue;
    bool m_stopping = false;
    quint64 m_done = 0;
    StoreError m_failure;
    bool m_waited = false; // someone in whenWritten: tell this thread of progress

    // This object's thread only:
    quint64 m_posted = 0;
    QList<Waiter> m_waiters;
    qint64 m_broadcast = 0;
    int m_writeDelayUs = 0;
};
