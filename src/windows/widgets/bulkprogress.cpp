/*
 * Runs work on a second thread while run() holds its caller, first in a plain wait, then in a
 * nested event loop with the line shown. Progress comes back through the event queue; a cancel
 * goes out as a request that the work itself must heed. m_job points to a job on run()'s stack and
 * is set only during a run, which is how the other methods know that one is under way.
 */
#include "windows/widgets/bulkprogress.h"

#include "store/bulkjob.h"

#include <QApplication>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QDeadlineTimer>

#include <memory>

namespace {

// One value for all instances, returned by reference so that setShowAfter() can change it.
int &showAfter()
{
    static int milliseconds = 1000;
    return milliseconds;
}

QString number(qint64 n)
{
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(n);
}

} // namespace

BulkProgress::BulkProgress(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("bulkProgress"));
    progressLabel = new QLabel(this);
    progressLabel->setObjectName(QStringLiteral("progressLabel"));
    progressLabel->setTextFormat(Qt::PlainText);
    cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    cancelButton->setObjectName(QStringLiteral("progressCancelButton"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(progressLabel, 1);
    layout->addWidget(cancelButton);
    connect(cancelButton, &QPushButton::clicked, this, &BulkProgress::cancel);
    hide();
}

void BulkProgress::setShowAfter(int milliseconds)
{
    showAfter() = milliseconds;
}

void BulkProgress::cancel()
{
    if (!m_job)
        return;
    m_job->cancel();
    progressLabel->setText(QStringLiteral("Cancelling: nothing is changed..."));
    cancelButton->setEnabled(false);
}

void BulkProgress::showProgress(const QString &stage, const QString &unit, qint64 done,
                                qint64 total)
{
    // Queued reports can still arrive after a cancel, and must not overwrite its text.
    if (!m_job || m_job->isCancelRequested())
        return;
    // Without a total, 420000 done shows as "Importing: 420,000 addresses...".
    if (total > 0)
        progressLabel->setText(QStringLiteral("%1: %2 of %3 %4...")
                                   .arg(stage, number(done), number(total), unit));
    else if (done > 0 && !unit.isEmpty())
        progressLabel->setText(QStringLiteral("%1: %2 %3...").arg(stage, number(done), unit));
    else
        progressLabel->setText(QStringLiteral("%1...").arg(stage));
}

bool BulkProgress::run(const std::function<void(BulkJob *job)> &work)
{
    BulkJob job;
    m_job = &job;
    progressLabel->setText(QStringLiteral("Working..."));
    cancelButton->setEnabled(true);
    // Queued: the job's signals come from its thread.
    connect(&job, &BulkJob::progressed, this, &BulkProgress::showProgress, Qt::QueuedConnection);
    QEventLoop loop;
    std::unique_ptr<QThread> thread(QThread::create([&job, &work] { work(&job); }));
    // Queued, so a finish between the timed wait and exec() still ends the loop; a quit() before
    // exec() would be lost.
    connect(thread.get(), &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    thread->start();
    // Work that ends within the second is waited for as if it ran here: no
    // line, no events, the window exactly as before.
    if (!thread->wait(QDeadlineTimer(showAfter()))) {
        // A window still loading shows itself with the line.
        if (!window()->isVisible())
            window()->show();
        // Guarded, as the widget may be deleted while the loop runs.
        const QPointer<QWidget> focused = QApplication::focusWidget();
        show();
        cancelButton->setFocus();
        loop.exec();
        hide();
        if (focused)
            focused->setFocus(); // where it was before the line took it
    }
    // finished comes shortly before the thread has really ended; job and thread must not be
    // destroyed until then.
    thread->wait();
    m_job = nullptr;
    return !job.wasStopped();
}
