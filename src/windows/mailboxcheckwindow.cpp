/*
 * Shows a mailbox check while it runs and its result once it ends, and lets the user take proposed
 * addresses off the list or undo the check. follow() ties the window to one check: progress and
 * entries then arrive by signal, and the finish signal swaps them for the check's whole result.
 * showResult() puts the window in its resting state, which the constructor also uses by passing an
 * empty result. The id stored from the result is what removal and undo hand back to the check, and
 * while it is 0 undo does nothing.
 */
#include "windows/mailboxcheckwindow.h"

#include "windows/widgets/messageboxes.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

using Kind = ReturnedMessage::Kind;

// Only exactly 1 takes the singular, so 0 reads as many. The number is grouped the English way
// whatever the system's locale, to match the English text around it: 1200 gives "1,200 new
// messages".
QString counted(int count, const QString &one, const QString &many)
{
    return QStringLiteral("%1 %2").arg(QLocale(QLocale::English).toString(count),
                                       count == 1 ? one : many);
}

QString kindText(const MailboxCheckEntry &entry)
{
    switch (entry.kind) {
    case Kind::DeliveryReport:
        // Status codes of class 4 are temporary failures and those of class 5 permanent ones:
        // "4.2.2" shows as a delay, "5.1.1" as a bounce. A report with no status also falls to
        // bounce.
        return entry.status.startsWith(QLatin1Char('4')) ? QStringLiteral("delay")
                                                         : QStringLiteral("bounce");
    case Kind::Complaint: return QStringLiteral("complaint");
    case Kind::UnsubscribeRequest: return QStringLiteral("unsubscribe request");
    case Kind::AutoReply: return QStringLiteral("out-of-office reply");
    case Kind::Other: return QStringLiteral("other");
    case Kind::Unrecognised: return QStringLiteral("unrecognised");
    }
    // Reached only by a value outside the cases above. The switch has no default, so that a
    // compiler can warn when a new kind is left out of it.
    return {};
}

} // namespace

MailboxCheckWindow::MailboxCheckWindow(QWidget *parent)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("MailboxCheckWindow"));
    setWindowTitle(QStringLiteral("Mailbox Check"));
    setModal(false);
    resize(980, 540);

    lblProgress = new QLabel(this);
    lblProgress->setObjectName(QStringLiteral("lblProgress"));
    barProgress = new QProgressBar(this);
    barProgress->setObjectName(QStringLiteral("barProgress"));
    // A range of 0 to 0 makes the bar a busy indicator, with no percentage, until a total is
    // known.
    barProgress->setRange(0, 0);
    Entries = new QTreeWidget(this);
    Entries->setObjectName(QStringLiteral("Entries"));
    Entries->setHeaderLabels({QStringLiteral("From"), QStringLiteral("Subject"),
                              QStringLiteral("Kind"), QStringLiteral("Address"),
                              QStringLiteral("What was done")});
    Entries->setRootIsDecorated(false);
    Entries->setUniformRowHeights(true); // thousands of rows stay quick
    lblSummary = new QLabel(this);
    lblSummary->setObjectName(QStringLiteral("lblSummary"));
    lblSummary->setWordWrap(true);
    lblProposed = new QLabel(QStringLiteral("Temporary failures in %1 broadcasts or more; tick "
                                            "those to take off the list:")
                                 .arg(MailboxCheck::kTemporaryFailuresToPropose),
                             this);
    lblProposed->setObjectName(QStringLiteral("lblProposed"));
    lblProposed->setWordWrap(true);
    lstProposed = new QListWidget(this);
    lstProposed->setObjectName(QStringLiteral("lstProposed"));
    lstProposed->setMaximumHeight(90);
    cmdRemoveProposed = new QPushButton(QStringLiteral("Remove the Ticked Addresses"), this);
    cmdRemoveProposed->setObjectName(QStringLiteral("cmdRemoveProposed"));
    cmdUndo = new QPushButton(QStringLiteral("Undo This Check..."), this);
    cmdUndo->setObjectName(QStringLiteral("cmdUndo"));
    cmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));

    auto *proposed = new QHBoxLayout;
    proposed->addWidget(lstProposed, 1);
    auto *proposedButtons = new QVBoxLayout;
    proposedButtons->addWidget(cmdRemoveProposed);
    proposedButtons->addStretch();
    proposed->addLayout(proposedButtons);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(cmdUndo);
    buttons->addStretch();
    buttons->addWidget(cmdCancel);
    auto *all = new QVBoxLayout(this);
    all->addWidget(lblProgress);
    all->addWidget(barProgress);
    all->addWidget(Entries, 1);
    all->addWidget(lblSummary);
    all->addWidget(lblProposed);
    all->addLayout(proposed);
    all->addLayout(buttons);

    connect(cmdRemoveProposed, &QPushButton::clicked, this,
            &MailboxCheckWindow::cmdRemoveProposed_Click);
    connect(cmdUndo, &QPushButton::clicked, this, &MailboxCheckWindow::cmdUndo_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &MailboxCheckWindow::cmdCancel_Click);
    // The button follows the ticks: it is enabled while at least one row is ticked. Each change
    // rescans the whole list, which is why filling the list is done with its signals blocked.
    connect(lstProposed, &QListWidget::itemChanged, this, [this] {
        bool ticked = false;
        for (int i = 0; i < lstProposed->count(); ++i)
            ticked = ticked || lstProposed->item(i)->checkState() == Qt::Checked;
        cmdRemoveProposed->setEnabled(ticked);
    });

    // An empty result hides the proposals and the bar, disables Undo and makes the last button
    // Close, so this state is set in one place. It must come after all the controls are made,
    // since it touches most of them.
    showResult(MailboxCheckResult());
}

MailboxCheckWindow::~MailboxCheckWindow() = default;

// Call this before the check starts. Entries sent before the connections below would still turn up
// with the result, but a missed finish would leave the window waiting at "Starting the check...".
void MailboxCheckWindow::follow(MailboxCheck *check)
{
    // Without this, an earlier check could go on writing into the window, and following the same
    // check twice would add each entry twice. It has to run before m_check is replaced.
    if (m_check)
        disconnect(m_check, nullptr, this, nullptr);
    m_check = check;
    // The id is known only when a result comes, so until then there is nothing to undo.
    m_checkId = 0;
    m_undone = false;
    Entries->clear();
    lstProposed->clear();
    for (QWidget *widget : {static_cast<QWidget *>(lblProposed), static_cast<QWidget *>(lstProposed),
                            static_cast<QWidget *>(cmdRemoveProposed)})
        widget->setVisible(false);
    lblSummary->clear();
    lblProgress->setText(QStringLiteral("Starting the check..."));
    barProgress->setRange(0, 0);
    barProgress->setVisible(true);
    cmdUndo->setEnabled(false);
    cmdCancel->setText(QStringLiteral("Cancel"));
    cmdCancel->setEnabled(true);
    connect(check, &MailboxCheck::progress, this, &MailboxCheckWindow::Check_Progress);
    connect(check, &MailboxCheck::entryAdded, this, &MailboxCheckWindow::Check_EntryAdded);
    connect(check, &MailboxCheck::finished, this, &MailboxCheckWindow::Check_Finished);
}

void MailboxCheckWindow::Check_Progress(const QString &what, int done, int total)
{
    lblProgress->setText(what);
    if (total > 0) {
        barProgress->setRange(0, total);
        // QProgressBar ignores a value outside its range, so the count is clamped: 12 of 10 shows
        // a full bar instead of leaving the old value standing.
        barProgress->setValue(qBound(0, done, total));
    } else {
        barProgress->setRange(0, 0); // busy, with no end known yet
    }
}

void MailboxCheckWindow::Check_EntryAdded(const MailboxCheckEntry &entry)
{
    addEntry(entry);
}

void MailboxCheckWindow::addEntry(const MailboxCheckEntry &entry)
{
    auto *row = new QTreeWidgetItem(
        {entry.from, entry.subject, kindText(entry), entry.address, entry.outcome});
    for (int column = 0; column < row->columnCount(); ++column)
        row->setToolTip(column, row->text(column));
    // The reply's diagnostic has no column of its own. It goes in the tip of the last column,
    // below the outcome, in place of the plain tip set by the loop.
    if (!entry.diagnostic.isEmpty())
        row->setToolTip(4, entry.outcome + QLatin1Char('\n') + entry.diagnostic);
    // The tree owns the row from here on, and clearing the tree deletes it.
    Entries->addTopLevelItem(row);
}

void MailboxCheckWindow::Check_Finished()
{
    if (m_check)
        showResult(m_check->result());
}

// Builds the sentence from the result alone. The addresses taken off are counted from the changes
// whose action is Removed, not from the entries, so the number can differ from the bounces: 3
// bounced may stand beside "1 address taken off the list". Delays and messages read earlier are
// mentioned only when there are some; the other counts appear even at 0.
QString MailboxCheckWindow::summaryOf(const MailboxCheckResult &result)
{
    int removed = 0;
    for (const AddressChange &change : result.changes)
        removed += change.action == AddressChange::Action::Removed ? 1 : 0;
    const QLocale english(QLocale::English);
    QStringList parts{QStringLiteral("%1 bounced").arg(english.toString(result.bounced))};
    if (result.delayed > 0)
        parts << QStringLiteral("%1 delayed").arg(english.toString(result.delayed));
    parts << counted(result.complained, QStringLiteral("complaint"), QStringLiteral("complaints"))
          << counted(result.unsubscribed, QStringLiteral("unsubscribe request"),
                     QStringLiteral("unsubscribe requests"))
          << counted(result.autoReplies, QStringLiteral("out-of-office reply"),
                     QStringLiteral("out-of-office replies"))
          << QStringLiteral("%1 other").arg(english.toString(result.other))
          << QStringLiteral("%1 unrecognised").arg(english.toString(result.unrecognised));
    // A check that stopped early says how far it got: 40 read of 1200 gives "Read 40 of 1,200 new
    // messages". When all were read, the total is left out.
    const QString read = result.total > result.read
        ? QStringLiteral("Read %1 of %2 new messages")
              .arg(english.toString(result.read), english.toString(result.total))
        : QStringLiteral("Read ")
            + counted(result.read, QStringLiteral("new message"), QStringLiteral("new messages"));
    QString line = read + QStringLiteral(": ") + parts.join(QStringLiteral(", "))
        + QStringLiteral("; ")
        + counted(removed, QStringLiteral("address"), QStringLiteral("addresses"))
        + QStringLiteral(" taken off the list.");
    if (result.alreadyRead > 0)
        line += QLatin1Char(' ')
            + counted(result.alreadyRead, QStringLiteral("message was"),
                      QStringLiteral("messages were"))
            + QStringLiteral(" read by an earlier check and left alone.");
    return line;
}

void MailboxCheckWindow::showResult(const MailboxCheckResult &result)
{
    m_checkId = result.check;
    // The result holds every entry: what came one by one is shown again whole.
    Entries->clear();
    for (const MailboxCheckEntry &entry : result.entries)
        addEntry(entry);
    // The last column is left out, since the header stretches it over the space that remains.
    for (int column = 0; column + 1 < Entries->columnCount(); ++column)
        Entries->resizeColumnToContents(column);
    // The sender and the subject cut short (their tips are the whole), so that
    // what was done shows whole.
    for (int column : {0, 1})
        Entries->setColumnWidth(column, qMin(Entries->columnWidth(column), 200));

    QString summary;
    // A check that failed before it read or recorded anything has no counts worth showing, so the
    // label then holds just the reason. The empty result of the constructor gets no summary for
    // the same cause.
    if (result.completed || result.read > 0 || result.check != 0)
        summary = summaryOf(result);
    if (!result.completed) {
        // A problem outranks a cancel: if both are set, the problem is the one shown.
        const QString why = !result.problem.isEmpty()
            ? result.problem
            : result.cancelled ? QStringLiteral("The check was cancelled; what it read is kept.")
                               : QString();
        summary = summary.isEmpty() ? why : summary + QLatin1Char('\n') + why;
    }
    lblSummary->setText(summary);
    lblProgress->setText(result.completed ? QStringLiteral("The check has ended.")
                                          : QStringLiteral("The check did not reach the end of "
                                                           "the folder."));
    barProgress->setVisible(false);

    {
        // Each item is already in the list when its flags and check state are set, so each would
        // set off the tick handler and its scan of the whole list. Only the widget's own signals
        // are held back; the view still updates through its model.
        const QSignalBlocker quiet(lstProposed);
        lstProposed->clear();
        for (const QString &address : result.proposedRemovals) {
            auto *item = new QListWidgetItem(address, lstProposed);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(Qt::Unchecked);
        }
    }
    const bool proposes = !result.proposedRemovals.isEmpty();
    for (QWidget *widget : {static_cast<QWidget *>(lblProposed), static_cast<QWidget *>(lstProposed),
                            static_cast<QWidget *>(cmdRemoveProposed)})
        widget->setVisible(proposes);
    cmdRemoveProposed->setEnabled(false);
    // An id of 0 means there is no recorded check to undo. m_undone keeps the button off if a
    // result is shown again after an undo.
    cmdUndo->setEnabled(m_checkId != 0 && !m_undone);
    cmdCancel->setText(QStringLiteral("Close"));
    cmdCancel->setEnabled(true);
}

void MailboxCheckWindow::cmdRemoveProposed_Click()
{
    if (!m_check)
        return;
    QStringList ticked;
    for (int i = 0; i < lstProposed->count(); ++i) {
        if (lstProposed->item(i)->checkState() == Qt::Checked)
            ticked << lstProposed->item(i)->text();
    }
    if (ticked.isEmpty())
        return;
    // An empty answer means success. On failure the rows and their ticks stay as they were, so the
    // user can try again.
    if (const QString why = m_check->removeProposed(m_checkId, ticked); !why.isEmpty()) {
        MessageBoxes::inform(this, why);
        return;
    }
    // Goes from the end because taking a row moves the later ones up: with rows 1 and 2 ticked,
    // going forward would take 1, then skip the old 2, now at 1. takeItem() gives up ownership,
    // hence the delete.
    for (int i = lstProposed->count() - 1; i >= 0; --i) {
        if (lstProposed->item(i)->checkState() == Qt::Checked)
            delete lstProposed->takeItem(i);
    }
    // Taking rows out does not emit itemChanged, so the tick handler will not turn the button off
    // by itself.
    cmdRemoveProposed->setEnabled(false);
    lblSummary->setText(lblSummary->text() + QLatin1Char('\n')
                        + counted(int(ticked.size()), QStringLiteral("more address"),
                                  QStringLiteral("more addresses"))
                        + QStringLiteral(" taken off the list, as you chose."));
    // Sent only after a removal that worked; the returns above leave it out.
    emit addressesChanged();
}

void MailboxCheckWindow::cmdUndo_Click()
{
    if (!m_check || m_checkId == 0 || isRunning())
        return;
    if (!MessageBoxes::askYesNo(this, QStringLiteral("Undo this check? The addresses it took off "
                                                     "the list go back on it, and what it "
                                                     "recorded as come back is forgotten. The "
                                                     "messages stay in the mailbox and are not "
                                                     "read again.")))
        return;
    qsizetype restored = 0;
    if (const QString why = m_check->undo(m_checkId, &restored); !why.isEmpty()) {
        MessageBoxes::inform(this, why);
        return;
    }
    // Stays set until follow() starts on a check, so the same check is not offered for undo twice.
    m_undone = true;
    cmdUndo->setEnabled(false);
    cmdRemoveProposed->setEnabled(false);
    lstProposed->setEnabled(false);
    const QString back = restored == 1
        ? QStringLiteral("1 address is back on the list.")
        : QStringLiteral("%1 addresses are back on the list.")
              .arg(QLocale(QLocale::English).toString(qlonglong(restored)));
    MessageBoxes::inform(this, QStringLiteral("The check is undone: ") + back);
    lblSummary->setText(lblSummary->text() + QStringLiteral("\nUndone: ") + back);
    emit addressesChanged();
}

void MailboxCheckWindow::cmdCancel_Click()
{
    if (isRunning()) {
        // It ends after the page under way is written; finished() follows.
        cmdCancel->setEnabled(false);
        lblProgress->setText(QStringLiteral("Cancelling..."));
        m_check->cancel();
        return;
    }
    // QDialog turns the close of a visible window into reject(), so this button, Escape and the
    // title bar's close all end there.
    close();
}

void MailboxCheckWindow::reject()
{
    // A window closed while the check reads would leave it unseen: it ends too.
    if (isRunning())
        m_check->cancel();
    // This hides the dialog and leaves the connections in place, so a result that comes after the
    // cancel is still filled in.
    QDialog::reject();
}
