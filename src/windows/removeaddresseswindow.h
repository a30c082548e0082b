#pragma once

#include "store/addressremoval.h"

#include <QDialog>

class BulkProgress;
class DataControl;
class QLabel;
class QListView;
class QPlainTextEdit;
class QPushButton;
class QTimer;

// "Remove Addresses": for the unsubscribe requests that come back. The
// addresses are pasted (any text: every address in it counts) or read from
// a file; the preview says how many are on the list and which are not;
// Remove takes them off the list and onto the do-not-mail list, Cancel
// changes nothing. Allow Again takes them off the do-not-mail list, for
// someone who asks to be mailed again.
class RemoveAddressesWindow : public QDialog
{
    Q_OBJECT

public:
    explicit RemoveAddressesWindow(QWidget *parent = nullptr);
    ~RemoveAddressesWindow() override;

    // Reads the list. False when it cannot be read; a message has said why.
    bool load();
    // Puts these addresses into the text box, one a line.
    void setAddresses(const QStringList &addresses);

    QLabel *instructionsLabel = nullptr;
    QPlainTextEdit *addressesText = nullptr;
    QPushButton *readFileButton = nullptr;
    QLabel *previewLabel = nullptr;
    QLabel *notOnListLabel = nullptr;
    QListView *notOnList = nullptr;
    QLabel *doNotMailLabel = nullptr;
    QPushButton *allowAgainButton = nullptr;
    QPushButton *removeButton = nullptr;
    QPushButton *cancelButton = nullptr;
    // The line of a load, a preview or a removal that takes longer than a
    // second.
    BulkProgress *progress = nullptr;
    DataControl *User = nullptr;

public slots:
    // Cancel, Escape or closing during long work stops the work instead.
    void reject() override;

private slots:
    void addressesText_Change();
    void readFileButton_Click();
    void removeButton_Click();
    void allowAgainButton_Click();

private:
    void buildControls();
    void showPreview();

    QTimer *m_previewDelay = nullptr;
    AddressRemoval::ListIndex m_index; // the list's records, counted once
    QStringList m_doNotMail;
    AddressRemoval::Preview m_preview;
    QStringList m_toAllow; // the pasted addresses on the do-not-mail list
};
