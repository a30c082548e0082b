#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>

// A long store job's link to the window that waits for it: the job runs on
// a thread of its own, says how far it is (queued to the window) and stops
// when asked, leaving the list and the files as they were.
class BulkJob : public QObject
{
    Q_OBJECT

public:
    explicit BulkJob(QObject *parent = nullptr);

    // From the job's thread. What comes now ("Importing") and the unit of its
    // counts ("addresses"); a total of 0 when it is not known.
    void begin(const QString &stage, const QString &unit, qint64 total = 0);
    // From the job's thread, at each item: false once cancelled.
    bool advance(qint64 done);
    // From the job's thread, between stages: false once cancelled. A job
    // told false ends with nothing changed.
    bool going();

    // From any thread: asks the job to stop at its next look.
    void cancel() { m_cancelled.store(true, std::memory_order_relaxed); }
    bool isCancelRequested() const { return m_cancelled.load(std::memory_order_relaxed); }
    // Whether the job was told to stop (and so changed nothing); a cancel that
    // came after its last look leaves its work done.
    bool wasStopped() const { return m_stopped.load(std::memory_order_relaxed); }

    // For tests: called on the job's thread at every begin and advance, to
    // make a short job long or to act in the middle of it.
    static void setBeforeStep(std::function<void()> hook);

signals:
    void progressed(const QString &stage, const QString &unit, qint64 done, qint64 total);

private:
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_stopped{false};
    QString m_stage;
    QString m_unit;
    qint64 m_total = 0;
    QElapsedTimer m_sinceSignal;
};
