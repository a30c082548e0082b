#pragma once

#include "broadcast/mailboxcheck.h"

#include <QDialog>
#include <QPointer>

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTreeWidget;

// "Mailbox Check": a check as it reads (its progress, its own Cancel), each
// message it acted on, its sums at the end, the removals it proposes and its
// undo. Not modal: the main window stays live while the mailbox is read.
class MailboxCheckWindow : public QDialog
{
    Q_OBJECT

public:
    explicit MailboxCheckWindow(QWidget *parent = nullptr);
    ~MailboxCheckWindow() override;

    // Shows that check from its start: what an earlier one showed is cleared.
    void follow(MailboxCheck *check);
    MailboxCheck *followed() const { return m_check; }
    // Shows a check that has ended, as its result says.
    void showResult(const MailboxCheckResult &result);

    // "Read 12 new messages: 2 bounced, ...; 3 addresses taken off the list."
    static QString summaryOf(const MailboxCheckResult &result);

    QLabel *lblProgress = nullptr;
    QProgressBar *barProgress = nullptr;
    QTreeWidget *Entries = nullptr;
    QLabel *lblSummary = nullptr;
    QLabel *lblProposed = nullptr;
    QListWidget *lstProposed = nullptr;
    QPushButton *cmdRemoveProposed = nullptr;
    QPushButton *cmdUndo = nullptr;
    QPushButton *cmdCancel = nullptr;

signals:
    // The list changed (a removal or an undo): the main window reads it again.
    void addressesChanged();

public slots:
    // Closed (Escape, the title bar): a check under way is cancelled.
    void reject() override;

private slots:
    void Check_Progress(const QString &what, int done, int total);
    void Check_EntryAdded(const MailboxCheckEntry &entry);
    void Check_Finished();
    void cmdRemoveProposed_Click();
    void cmdUndo_Click();
    void cmdCancel_Click();

private:
    void addEntry(const MailboxCheckEntry &entry);
    bool isRunning() const { return m_check && m_check->isRunning(); }

    QPointer<MailboxCheck> m_check;
    qint64 m_checkId = 0;
    bool m_undone = false;
};
