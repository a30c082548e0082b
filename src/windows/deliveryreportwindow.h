#pragma once

#include "store/deliveryrecord.h"
#include "windows/previewwindow.h"

#include <QDialog>

#include <functional>

class DeliveryTableModel;
class QLabel;
class QPushButton;
class QTreeView;
class QTreeWidget;

// "Delivery Report": the broadcasts, newest first, and every address of the
// chosen one with its outcome and the server's reply.
class DeliveryReportWindow : public QDialog
{
    Q_OBJECT

public:
    // The broadcast running now, if any (0): its addresses in flight are
    // shown as not decided yet.
    explicit DeliveryReportWindow(qint64 runningBroadcast, QWidget *parent = nullptr);

    // Asks where Export saves; empty means cancelled. Tests answer it.
    using SaveFileChooser = std::function<QString(QWidget *parent, const QString &suggested)>;
    static void setSaveFileChooser(SaveFileChooser chooser);

    // With a mailbox set, each address shows what came back for it, and the
    // sums count it; without one, only where something came back.
    void setMailboxSet(bool set);

    // Reads the record again, keeping the chosen broadcast.
    void reload();
    qint64 chosenBroadcast() const;

    QTreeWidget *Broadcasts = nullptr;
    QLabel *Summary = nullptr;
    // Over a DeliveryTableModel: the rows read as they come into view.
    QTreeView *Deliveries = nullptr;
    QPushButton *cmdExport = nullptr;
    QPushButton *cmdSendAgain = nullptr;
    QPushButton *cmdRemoveRefused = nullptr;
    QPushButton *cmdPreview = nullptr;
    QPushButton *cmdForget = nullptr;
    QPushButton *cmdClose = nullptr;

signals:
    void sendAgainToFailed(qint64 broadcast);
    // Remove Refused took addresses off the list.
    void addressesRemoved();
    // Preview... for the chosen address: the text that broadcast sent it.
    void previewRequested(const QString &address, const PreviewWindow::Message &message);

private slots:
    void Broadcasts_Change();
    void cmdExport_Click();
    void cmdSendAgain_Click();
    void cmdRemoveRefused_Click();
    void cmdPreview_Click();
    void cmdForget_Click();

private:
    qint64 m_running;
    bool m_mailboxSet = false;
    QVector<BroadcastSummary> m_broadcasts;
    DeliveryTableModel *m_model = nullptr;
    QStringList m_refused; // the chosen broadcast's, refused at RCPT for good
};
