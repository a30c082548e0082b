#pragma once

#include <QWidget>

#include <functional>

class BulkJob;
class QLabel;
class QPushButton;

// A window's line for long work: the work runs on a thread of its own while
// the window stays live, and only work that takes longer than a second shows
// the line ("Importing: 420,000 of 1,000,000 addresses...") with its own
// Cancel. Hidden otherwise, so a short job looks as if it ran at once.
class BulkProgress : public QWidget
{
    Q_OBJECT

public:
    explicit BulkProgress(QWidget *parent = nullptr);

    // Runs the work on a thread of its own and returns when it has ended:
    // false when a cancel stopped it. Work that ends within the second is
    // simply waited for; longer work shows the line and turns the event loop
    // (a QEventLoop) until it ends. The work reports through the job and
    // stops when the job says so.
    bool run(const std::function<void(BulkJob *job)> &work);
    bool isRunning() const { return m_job; }
    // Asks the running work to stop; nothing when none runs.
    void cancel();

    // For tests: how long work runs before the line shows (a second).
    static void setShowAfter(int milliseconds);

    QLabel *progressLabel = nullptr;
    QPushButton *cancelButton = nullptr;

private:
    void showProgress(const QString &stage, const QString &unit, qint64 done, qint64 total);

    BulkJob *m_job = nullptr;
};
