#pragma once

#include "store/connectionsettings.h"

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

// "Message Options": where unsubscribe requests go (an address, a link or
// both), the Reply-To address and a visible unsubscribe line at the end of
// the message. OK checks and saves them in connection.ini; Cancel changes
// nothing.
class MessageOptionsWindow : public QDialog
{
    Q_OBJECT

public:
    explicit MessageOptionsWindow(const ConnectionSettingsFile &file, QWidget *parent = nullptr);

    QLabel *lblUnsubscribeAddress = nullptr;
    QLineEdit *txtUnsubscribeAddress = nullptr;
    QLabel *lblUnsubscribeLink = nullptr;
    QLineEdit *txtUnsubscribeLink = nullptr;
    QLabel *lblLinkNote = nullptr;
    QLabel *lblReplyTo = nullptr;
    QLineEdit *txtReplyTo = nullptr;
    QCheckBox *chkUnsubscribeLine = nullptr;
    QCheckBox *chkFillPlaceholders = nullptr;
    QPushButton *cmdOK = nullptr;
    QPushButton *cmdCancel = nullptr;

private slots:
    void cmdOK_Click();
    void txtUnsubscribeLink_Change();

private:
    MessageSettings typedOptions() const;

    ConnectionSettingsFile m_file;
};
