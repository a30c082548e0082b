/*
 * Runs jobs on a delivery record in one background thread, fed through a queue that the mutex
 * guards. post() counts the jobs in m_posted and run() counts the finished ones in m_done, so
 * comparing the two tells whether work is still open. write() queues a job and returns at once,
 * while call() blocks until its job has answered. The public calls belong on the object's own
 * thread, since m_posted, m_waiters and m_broadcast are used without relying on the lock.
 */
#include "delivery/deliveryrecordwriter.h"

#include <chrono>
#include <future>
#include <utility>

DeliveryRecordWriter::DeliveryRecordWriter(QObject *parent) : QObject(parent)
{
    // Once every member is made: the thread uses them at once.
    m_thread = std::thread([this] { run(); });
}

DeliveryRecordWriter::~DeliveryRecordWriter()
{
    {
        // Set under the lock so that the change cannot fall between the thread's check of its
        // condition and its going to sleep, which would lose the wake-up and leave join() waiting.
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
    // A wake-up posted to this object and not delivered goes with it.
}

void DeliveryRecordWriter::run()
{
    // The record is made, used and closed on this thread alone.
    DeliveryRecord record;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty())
            return; // stopping, and everything written
        // Taking the whole queue in one swap lets the jobs run without the lock, so post() does
        // not wait for the disk. The copy of m_failure carries an earlier failure into this batch.
        std::deque<Queued> batch;
        batch.swap(m_queue);
        StoreError failure = m_failure;
        lock.unlock();
        for (Queued &queued : batch) {
            StoreError result;
            // If reserve(3) fails with recordOutcome(3) and a broadcasts() queued behind it,
            // recordOutcome(3) is not run and takes that error, while broadcasts() still runs, as
            // it leaves stopsAtFailure false.
            if (queued.stopsAtFailure && failure.isError()) {
                result = failure;
            } else {
                result = queued.job(record);
                if (queued.stopsAtFailure && result.isError()) {
                    failure = result;
                    // Known before any answer after it: failure() says so then.
                    const std::lock_guard<std::mutex> relock(m_mutex);
                    m_failure = failure;
                }
            }
            if (queued.answer)
                queued.answer(result);
        }
        lock.lock();
        // Skipped jobs count too, otherwise m_done would not catch up with m_posted. With 4 done,
        // a batch of 3 brings it to 7 and releases a waiter whose ticket is 7.
        m_done += batch.size();
        if (m_waited) {
            // Queued to this object's thread, which checks who may go on.
            QMetaObject::invokeMethod(this, [this] { deliverWritten(); }, Qt::QueuedConnection);
        }
    }
}

void DeliveryRecordWriter::post(Queued queued)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(queued));
    }
    ++m_posted;
    m_wake.notify_one();
}

StoreError DeliveryRecordWriter::write(Job job)
{
    const int delayUs = m_writeDelayUs;
    if (delayUs > 0) {
        job = [delayUs, job = std::move(job)](DeliveryRecord &record) {
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
            return job(record);
        };
    }
    post({std::move(job), true, {}});
    // What is known at this moment: the failure of the job just queued may show up only in a later
    // call.
    return failure();
}

// Must not be called from a job, as the writer's thread would then wait for itself. The caller
// stays blocked until the answer, which is why jobs may capture its locals by reference. The
// promise sits in a shared_ptr because std::function needs a copyable callable.
StoreError DeliveryRecordWriter::call(Job job, bool stopsAtFailure)
{
    // stopsAtFailure: a failed write ends the walk, and this belongs to it.
    auto answer = std::make_shared<std::promise<StoreError>>();
    std::future<StoreError> answered = answer->get_future();
    post({std::move(job), stopsAtFailure,
          [answer](const StoreError &e) { answer->set_value(e); }});
    return answered.get();
}

StoreError DeliveryRecordWriter::open()
{
    return call([](DeliveryRecord &record) { return record.open(); });
}

StoreError DeliveryRecordWriter::broadcasts(QVector<BroadcastSummary> *list)
{
    return call([list](DeliveryRecord &record) { return record.broadcasts(list); });
}

StoreError DeliveryRecordWriter::deliveries(qint64 broadcast, QVector<RecordedDelivery> *list)
{
    return call([=](DeliveryRecord &record) { return record.deliveries(broadcast, list); });
}

StoreError DeliveryRecordWriter::resumeOffer(const QString &subject, const QString &body,
                                             const QStringList &listNow,
                                             std::optional<ResumeOffer> *offer)
{
    return call([&](DeliveryRecord &record) {
        return record.resumeOffer(subject, body, listNow, offer);
    });
}

StoreError DeliveryRecordWriter::startBroadcast(const QString &subject, const QString &body,
                                                const QStringList &walk)
{
    qint64 broadcast = 0;
    const StoreError e = call([&](DeliveryRecord &record) {
        const StoreError started = record.startBroadcast(subject, body, walk);
        broadcast = record.currentBroadcast();
        return started;
    });
    m_broadcast = broadcast;
    return e;
}

StoreError DeliveryRecordWriter::continueBroadcast(qint64 broadcast, const QStringList &walk)
{
    qint64 current = 0;
    const StoreError e = call([&](DeliveryRecord &record) {
        const StoreError continued = record.continueBroadcast(broadcast, walk);
        current = record.currentBroadcast();
        return continued;
    });
    m_broadcast = current;
    return e;
}

StoreError DeliveryRecordWriter::reserve(int index)
{
    return write([index](DeliveryRecord &record) { return record.reserve(index); });
}

StoreError DeliveryRecordWriter::recordOutcome(int index, const RecordedDelivery &result)
{
    return write([index, result](DeliveryRecord &record) {
        return record.recordOutcome(index, result);
    });
}

StoreError DeliveryRecordWriter::forgetOutcome(int index)
{
    return write([index](DeliveryRecord &record) { return record.forgetOutcome(index); });
}

StoreError DeliveryRecordWriter::markWaiting(int index, bool waiting)
{
    return write([index, waiting](DeliveryRecord &record) {
        return record.markWaiting(index, waiting);
    });
}

StoreError DeliveryRecordWriter::deliveredSince(const QDateTime &since, QVector<QDateTime> *times)
{
    return call([&](DeliveryRecord &record) { return record.deliveredSince(since, times); });
}

StoreError DeliveryRecordWriter::endBroadcast(bool stopped)
{
    const StoreError e = call([stopped](DeliveryRecord &record) {
        return record.endBroadcast(stopped);
    }, true);
    // Cleared even when the job was skipped after a failed write.
    m_broadcast = 0;
    return e;
}

StoreError DeliveryRecordWriter::failure() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_failure;
}

StoreError DeliveryRecordWriter::flush()
{
    // The job itself does nothing; queued last and with stopsAtFailure set, it comes back with the
    // first failure among the writes before it.
    return call([](DeliveryRecord &) { return StoreError(); }, true);
}

void DeliveryRecordWriter::whenWritten(QObject *context,
                                       std::function<void(const StoreError &)> then)
{
    StoreError failure;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // m_posted serves as the ticket: the jobs queued so far are finished once m_done reaches
        // it. Check and entry share one lock, so a batch that ends just afterwards sees m_waited
        // and posts deliverWritten().
        if (m_done < m_posted) {
            m_waiters.append({m_posted, context, std::move(then)});
            m_waited = true;
            return;
        }
        failure = m_failure;
    }
    // Called with the lock released, since the callback may call failure() or queue more work,
    // which locks the same mutex.
    then(failure);
}

void DeliveryRecordWriter::deliverWritten()
{
    quint64 done = 0;
    StoreError failure;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        done = m_done;
        failure = m_failure;
    }
    // Taken out first: a callback may ask again.
    QList<Waiter> ready;
    for (auto it = m_waiters.begin(); it != m_waiters.end();) {
        if (it->ticket <= done) {
            ready.append(std::move(*it));
            it = m_waiters.erase(it);
        } else {
            ++it;
        }
    }
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_waited = !m_waiters.isEmpty();
    }
    for (const Waiter &waiter : std::as_const(ready)) {
        // Checked right before the call, as an earlier callback in this loop may have destroyed
        // the context.
        if (waiter.context)
            waiter.then(failure);
    }
}
