/*
 * Lists the recorded broadcasts above the addresses of the chosen one, and offers the actions on
 * them: export, sending again, removing refused addresses, preview and forgetting. reload() fills
 * m_broadcasts and the upper list in the same order, so a row number in the list is also an index
 * into the vector. Choosing a row runs Broadcasts_Change(), which writes the sums and has the
 * table model load that broadcast's rows. Sending again and previewing are only signalled, for the
 * owner of the window to carry out.
 */
#include "windows/deliveryreportwindow.h"

#include "store/deliverycsv.h"
#include "store/addressremoval.h"
#include "store/returnedrecord.h"
#include "windows/deliverytablemodel.h"
#include "windows/forgetwindow.h"
#include "windows/removeaddresseswindow.h"
#include "windows/widgets/messageboxes.h"

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeView>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// One chooser shared by all windows, returned by reference so that setSaveFileChooser() can
// replace it. While it is empty, Export asks with Qt's own file dialog.
DeliveryReportWindow::SaveFileChooser &saveFileChooser()
{
    static DeliveryReportWindow::SaveFileChooser chooser;
    return chooser;
}

// Shown in this computer's time zone: 09:00:00 UTC reads 10:00:00 where the clock is one hour
// ahead. An invalid time gives an empty text.
QString shownTime(const QDateTime &time)
{
    return time.isValid() ? time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                          : QString();
}

// The words that close the line of sums. Without a default label a compiler can point out a state
// added later; the empty text after the switch covers a value outside the enum.
QString stateText(BroadcastSummary::State state)
{
    switch (state) {
    case BroadcastSummary::State::Running:
        return QStringLiteral("did not reach its end");
    case BroadcastSummary::State::Stopped:
        return QStringLiteral("stopped");
    case BroadcastSummary::State::Ended:
        return QStringLiteral("ended");
    }
    return {};
}

} // namespace

DeliveryReportWindow::DeliveryReportWindow(qint64 runningBroadcast, QWidget *parent)
    : QDialog(parent), m_running(runningBroadcast)
{
    setObjectName(QStringLiteral("DeliveryReportWindow"));
    setWindowTitle(QStringLiteral("Delivery Report"));
    resize(760, 520);

    Broadcasts = new QTreeWidget(this);
    Broadcasts->setObjectName(QStringLiteral("Broadcasts"));
    Broadcasts->setHeaderLabels({QStringLiteral("Date"), QStringLiteral("Subject"),
                                 QStringLiteral("Delivered")});
    Broadcasts->setRootIsDecorated(false);
    Broadcasts->setMaximumHeight(170);

    Summary = new QLabel(this);
    Summary->setObjectName(QStringLiteral("Summary"));

    Deliveries = new QTreeView(this);
    Deliveries->setObjectName(QStringLiteral("Deliveries"));
    Deliveries->setRootIsDecorated(false);
    // One line a row: the view need not measure a million of them.
    Deliveries->setUniformRowHeights(true);
    m_model = new DeliveryTableModel(this);
    Deliveries->setModel(m_model);

    cmdExport = new QPushButton(QStringLiteral("Export..."), this);
    cmdExport->setObjectName(QStringLiteral("cmdExport"));
    cmdSendAgain = new QPushButton(QStringLiteral("Send Again to Failed"), this);
    cmdSendAgain->setObjectName(QStringLiteral("cmdSendAgain"));
    cmdRemoveRefused = new QPushButton(QStringLiteral("Remove Refused..."), this);
    cmdRemoveRefused->setObjectName(QStringLiteral("cmdRemoveRefused"));
    cmdPreview = new QPushButton(QStringLiteral("Preview..."), this);
    cmdPreview->setObjectName(QStringLiteral("cmdPreview"));
    cmdPreview->setEnabled(false); // while an address is chosen
    cmdForget = new QPushButton(QStringLiteral("&Forget..."), this);
    cmdForget->setObjectName(QStringLiteral("cmdForget"));
    cmdClose = new QPushButton(QStringLiteral("Close"), this);
    cmdClose->setObjectName(QStringLiteral("cmdClose"));

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(cmdExport);
    buttons->addWidget(cmdSendAgain);
    buttons->addWidget(cmdRemoveRefused);
    buttons->addWidget(cmdPreview);
    buttons->addWidget(cmdForget);
    buttons->addStretch();
    buttons->addWidget(cmdClose);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(Broadcasts);
    layout->addWidget(Summary);
    layout->addWidget(Deliveries);
    layout->addLayout(buttons);

    connect(Broadcasts, &QTreeWidget::currentItemChanged, this,
            &DeliveryReportWindow::Broadcasts_Change);
    connect(cmdExport, &QPushButton::clicked, this, &DeliveryReportWindow::cmdExport_Click);
    connect(cmdSendAgain, &QPushButton::clicked, this, &DeliveryReportWindow::cmdSendAgain_Click);
    connect(cmdRemoveRefused, &QPushButton::clicked, this,
            &DeliveryReportWindow::cmdRemoveRefused_Click);
    connect(cmdPreview, &QPushButton::clicked, this, &DeliveryReportWindow::cmdPreview_Click);
    connect(cmdForget, &QPushButton::clicked, this, &DeliveryReportWindow::cmdForget_Click);
    // setModel() gives the view a new selection model, so this must come after it. A model reset
    // clears the current row without a signal, which is why Broadcasts_Change() turns the button
    // off itself.
    connect(Deliveries->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex &current) { cmdPreview->setEnabled(current.isValid()); });
    // Pages are read while the view asks for cells, so a failure can arrive long after load()
    // succeeded. Its message replaces the sums until Broadcasts_Change() writes them again.
    connect(m_model, &DeliveryTableModel::readFailed, this,
            [this](const StoreError &failure) { Summary->setText(failure.message()); });
    connect(cmdClose, &QPushButton::clicked, this, &QDialog::accept);

    // Last, as it uses the widgets and the model made above.
    reload();
}

void DeliveryReportWindow::setSaveFileChooser(SaveFileChooser chooser)
{
    saveFileChooser() = std::move(chooser);
}

// Both the sums and the "Came back" column depend on this, so a change reads everything again; the
// same value once more costs no read.
void DeliveryReportWindow::setMailboxSet(bool set)
{
    if (set == m_mailboxSet)
        return;
    m_mailboxSet = set;
    reload();
}

// Returns 0 when no row is current, which cmdSendAgain_Click() takes as nothing to send.
qint64 DeliveryReportWindow::chosenBroadcast() const
{
    const int row = Broadcasts->currentItem()
        ? Broadcasts->indexOfTopLevelItem(Broadcasts->currentItem())
        : -1;
    return row >= 0 && row < m_broadcasts.size() ? m_broadcasts.at(row).id : 0;
}

void DeliveryReportWindow::reload()
{
    // Taken before m_broadcasts is emptied, since the id is looked up there. An id is kept rather
    // than a row, because a broadcast added or forgotten meanwhile shifts the rows.
    const qint64 chosen = chosenBroadcast();
    DeliveryRecord record;
    record.setRunningBroadcast(m_running);
    m_broadcasts.clear();
    StoreError failure = record.open();
    if (!failure.isError())
        failure = record.broadcasts(&m_broadcasts);
    // Clearing the list and setting its current item would each signal a change and run
    // Broadcasts_Change() on a list still being built. It is called once by hand at the end
    // instead.
    const QSignalBlocker quiet(Broadcasts);
    Broadcasts->clear();
    if (failure.isError()) {
        // Whatever a failed read left behind is dropped, so that the vector stays as empty as the
        // list.
        m_broadcasts.clear();
        Summary->setText(failure.message());
        Summary->setWordWrap(true);
    }
    int current = 0;
    for (const BroadcastSummary &broadcast : std::as_const(m_broadcasts)) {
        // The count before the item is added is the row it will get: with two items in the list,
        // the chosen broadcast becomes row 2. If its id is gone, current stays 0 and the first row
        // is chosen.
        if (broadcast.id == chosen)
            current = Broadcasts->topLevelItemCount();
        Broadcasts->addTopLevelItem(new QTreeWidgetItem(
            {shownTime(broadcast.started), broadcast.subject,
             QStringLiteral("%1 of %2").arg(broadcast.delivered).arg(broadcast.total)}));
    }
    for (int column = 0; column < Broadcasts->columnCount(); ++column)
        Broadcasts->resizeColumnToContents(column);
    if (!m_broadcasts.isEmpty())
        Broadcasts->setCurrentItem(Broadcasts->topLevelItem(current));
    // Skipped after a failure: with no row to show it would write "No broadcast has been recorded
    // yet." over the failure's message.
    if (!failure.isError())
        Broadcasts_Change();
}

// Starts by emptying the table and the refused list and turning off the buttons that depend on
// them, so each early return below leaves nothing of the broadcast shown before. Runs on a change
// of row and at the end of reload().
void DeliveryReportWindow::Broadcasts_Change()
{
    m_model->clear();
    cmdPreview->setEnabled(false);
    m_refused.clear();
    cmdRemoveRefused->setEnabled(false);
    const int row = Broadcasts->currentItem()
        ? Broadcasts->indexOfTopLevelItem(Broadcasts->currentItem())
        : -1;
    cmdExport->setEnabled(row >= 0);
    cmdSendAgain->setEnabled(row >= 0);
    if (row < 0) {
        Summary->setText(QStringLiteral("No broadcast has been recorded yet."));
        return;
    }
    const BroadcastSummary &broadcast = m_broadcasts.at(row);

    // What came back: a record without it (or without the tables yet) has none.
    QHash<qint64, QVector<ReturnedEvent>> events;
    int bounced = 0;
    int complained = 0;
    QString returnedFailure;
    {
        // Lives only in this block, so it is closed before the model opens a record of its own.
        ReturnedRecord returned;
        StoreError failure = returned.open();
        if (!failure.isError())
            failure = returned.eventsOf(broadcast.id, &events);
        if (!failure.isError())
            failure = returned.counts(broadcast.id, &bounced, &complained);
        // A read that failed halfway is dropped whole, so the counts cannot disagree with the
        // rows. The reason is told only with a mailbox set; without one the report simply shows no
        // returns.
        if (failure.isError()) {
            events.clear();
            bounced = complained = 0;
            if (m_mailboxSet)
                returnedFailure = failure.message();
        }
    }
    // Must be worked out before events is moved into the model. Without a mailbox, a single event
    // recorded earlier is enough to show the column and the two extra counts.
    const bool showsReturned = m_mailboxSet || !events.isEmpty();

    // Reads, for example, "8 delivered, 1 not delivered, 1 unconfirmed, 0 skipped of 10 addresses,
    // 1 bounced, 0 complained; ended."
    QString sums = QStringLiteral("%1 delivered, %2 not delivered, %3 unconfirmed, %4 skipped "
                                  "of %5 addresses")
                       .arg(broadcast.delivered)
                       .arg(broadcast.notDelivered)
                       .arg(broadcast.unconfirmed)
                       .arg(broadcast.skipped)
                       .arg(broadcast.total);
    if (showsReturned)
        sums += QStringLiteral(", %1 bounced, %2 complained").arg(bounced).arg(complained);
    // The id is compared before the state is asked, as State::Running reads "did not reach its
    // end", which would be untrue of the broadcast under way.
    sums += QStringLiteral("; %1.").arg(broadcast.id == m_running ? QStringLiteral("sending now")
                                                                  : stateText(broadcast.state));
    if (!returnedFailure.isEmpty())
        sums += QStringLiteral("\nWhat came back cannot be shown: ") + returnedFailure;
    // Set before the load, so that a failure there, or in a page read while the columns are
    // measured, replaces the sums and not the other way round.
    Summary->setText(sums);
    const StoreError failure =
        m_model->load(broadcast.id, m_running, showsReturned, std::move(events));
    if (failure.isError()) {
        Summary->setText(failure.message());
        return;
    }
    for (int column = 0; column < m_model->columnCount(); ++column)
        Deliveries->resizeColumnToContents(column);
    // The refused rows were read together with the index in load(), so this needs no pages and
    // covers rows the view has not shown.
    m_refused = AddressRemoval::refusedAtRecipient(m_model->refusedRows());
    cmdRemoveRefused->setEnabled(!m_refused.isEmpty());
}

void DeliveryReportWindow::cmdExport_Click()
{
    const SaveFileChooser &chooser = saveFileChooser();
    const QString suggested = QStringLiteral("delivery-report.csv");
    const QString path = chooser
        ? chooser(this, suggested)
        : QFileDialog::getSaveFileName(this, QStringLiteral("Export"), suggested,
                                       QStringLiteral("CSV files (*.csv)"));
    if (path.isEmpty())
        return;
    // Lives outside the lambda because nextPage() moves it on from call to call. With 10,000 rows
    // it goes to 4096, 8192 and 10000, and from then on the pages come empty.
    int from = 0;
    const QString failure =
        DeliveryCsv::savePages(path, [this, &from](QVector<RecordedDelivery> *page) {
            return m_model->nextPage(&from, page);
        });
    // Both texts go in with one arg() call, so a "%2" inside the path is not taken for the place
    // of the reason.
    if (!failure.isEmpty())
        MessageBoxes::inform(this, QStringLiteral("The report could not be saved to %1 (%2). "
                                                  "Choose another folder or free some space, "
                                                  "then export again.")
                                       .arg(QDir::toNativeSeparators(path), failure));
}

void DeliveryReportWindow::cmdSendAgain_Click()
{
    if (const qint64 broadcast = chosenBroadcast())
        emit sendAgainToFailed(broadcast);
}

void DeliveryReportWindow::cmdRemoveRefused_Click()
{
    // A mailbox that does not exist stays so: every later broadcast would
    // be refused there again, and providers count it against the sender.
    RemoveAddressesWindow window(this);
    if (!window.load())
        return; // it said why
    // Handed over only once load() has succeeded. The list was made when the broadcast was chosen
    // and is not read again here.
    window.setAddresses(m_refused);
    if (window.exec() == QDialog::Accepted)
        emit addressesRemoved();
}

void DeliveryReportWindow::cmdPreview_Click()
{
    const int row = Deliveries->currentIndex().isValid() ? Deliveries->currentIndex().row() : -1;
    const auto broadcast = std::find_if(m_broadcasts.cbegin(), m_broadcasts.cend(),
                                        [this](const BroadcastSummary &b) {
        return b.id == chosenBroadcast();
    });
    // Covers a click with no address chosen, a row the model no longer has and a broadcast missing
    // from the list; none of them opens a preview.
    if (row < 0 || row >= m_model->rowCount() || broadcast == m_broadcasts.cend())
        return;
    const RecordedDelivery delivery = m_model->delivery(row);
    // The version it was sent; one never sent to gets the latest.
    PreviewWindow::Message message{broadcast->lastSubject, broadcast->lastBody,
                                   broadcast->lastFillPlaceholders};
    QVector<MessageVersion> versions;
    DeliveryRecord record;
    StoreError failure = record.open();
    if (!failure.isError())
        failure = record.versions(broadcast->id, &versions);
    if (failure.isError()) {
        MessageBoxes::inform(this, failure.message());
        return;
    }
    // With versions 1, 2 and 3, a delivery of version 2 gets that text, and version 0 gets the
    // last one, 3. If none matches, the broadcast's last text set above stays. The last element is
    // known by its address, which holds because as_const() keeps the loop from copying the vector.
    for (const MessageVersion &version : std::as_const(versions)) {
        if (version.version == delivery.version
            || (delivery.version == 0 && &version == &versions.constLast())) {
            message.subject = version.subject;
            message.body = version.body;
            message.fillPlaceholders = version.fillPlaceholders;
        }
    }
    emit previewRequested(delivery.address, message);
}

void DeliveryReportWindow::cmdForget_Click()
{
    ForgetWindow window(m_broadcasts, chosenBroadcast(), m_running, this);
    // The dialog is accepted only after the record has changed. If the chosen broadcast was among
    // those forgotten, reload() falls back to the first row.
    if (window.exec() == QDialog::Accepted)
        reload();
}
