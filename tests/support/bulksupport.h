#pragma once

#include "store/bulkjob.h"
#include "windows/widgets/bulkprogress.h"

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QtTest>

namespace TestSupport {

// Makes a window's short bulk work long: at the job's nth step its thread
// waits while the window (its event loop turning) shows the line, which is
// read and, if asked, cancelled. Counts each time the line was shown.
class LongBulkWork : public QObject
{
public:
    LongBulkWork(BulkProgress *progress, int step, bool cancel)
        : m_progress(progress), m_step(step), m_cancel(cancel)
    {
        progress->installEventFilter(this);
    }
    ~LongBulkWork() override
    {
        BulkJob::setBeforeStep({});
        BulkProgress::setShowAfter(1000);
    }

    // From now on the line shows at once and the job is held at its step;
    // the work that follows is made long.
    void arm()
    {
        BulkProgress::setShowAfter(0);
        m_steps = 0;
        BulkJob::setBeforeStep([this] {
            if (++m_steps != m_step)
                return;
            QMetaObject::invokeMethod(
                m_progress,
                [this] {
                    QVERIFY(QTest::qWaitFor([this] { return m_progress->isVisible(); }));
                    line = m_progress->progressLabel->text();
                    if (m_cancel)
                        m_progress->cancelButton->click();
                },
                Qt::BlockingQueuedConnection);
        });
    }
    // Work as short as it is, with the second's threshold.
    void disarm()
    {
        BulkJob::setBeforeStep({});
        BulkProgress::setShowAfter(1000);
    }

    QString line; // as the line read at the step
    int shown = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_progress && event->type() == QEvent::Show)
            ++shown;
        return false;
    }

private:
    BulkProgress *m_progress;
    int m_step;
    bool m_cancel;
    int m_steps = 0;
};

} // namespace TestSupport
