/*
 * Reports a long job's progress at a limited rate and tells its loop when to stop: begin() opens a
 * stage, then advance() is called as items are done until it returns false.
 */
#include "store/bulkjob.h"

namespace {

std::function<void()> &beforeStep()
{
    // One hook shared by every job.
    static std::function<void()> hook;
    return hook;
}

// Often enough for a line that moves, rare enough to cost nothing.
constexpr qint64 kSignalIntervalMs = 50;
constexpr qint64 kItemsBetweenLooks = 1024;

} // namespace

BulkJob::BulkJob(QObject *parent)
    : QObject(parent)
{
}

void BulkJob::setBeforeStep(std::function<void()> hook)
{
    beforeStep() = std::move(hook);
}

void BulkJob::begin(const QString &stage, const QString &unit, qint64 total)
{
    if (const auto &hook = beforeStep())
        hook();
    m_stage = stage;
    m_unit = unit;
    m_total = total;
    m_sinceSignal.start();
    emit progressed(m_stage, m_unit, 0, m_total);
}

bool BulkJob::advance(qint64 done)
{
    if (const auto &hook = beforeStep())
        hook();
    // The clock is read only at multiples of 1024, so a caller whose counts skip those emits
    // nothing here.
    if (done % kItemsBetweenLooks == 0 && m_sinceSignal.elapsed() >= kSignalIntervalMs) {
        m_sinceSignal.restart();
        emit progressed(m_stage, m_unit, done, m_total);
    }
    return going();
}

bool BulkJob::going()
{
    if (!m_cancelled.load(std::memory_order_relaxed))
        return true;
    // Records that the job saw the cancel, not merely that one was asked for.
    m_stopped.store(true, std::memory_order_relaxed);
    return false;
}
