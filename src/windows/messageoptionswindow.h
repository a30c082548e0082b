#pragma once

#include "store/connectionsettings.h"

#include <QDialog>

class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

// "Message Options": where unsubscribe requests go (an address, a link or
// both), the Reply-To address, a visible unsubscribe line at the end of
// the message, an HTML version beside the text and the List-Id. OK checks
// and saves them in connection.ini; Cancel changes nothing.
class MessageOptionsWindow : public QDialog
{
    Q_OBJECT

public:
    explicit MessageOptionsWindow(const ConnectionSettingsFile &file, QWidget *parent = nullptr);
    // senderAddress: setting.txt's, whose domain the list id is made with;
    // typedBody: the message as the main window holds it, which an HTML
    // version is checked with.
    MessageOptionsWindow(const ConnectionSettingsFile &file, const QString &senderAddress,
                         const QString &typedBody, QWidget *parent = nullptr);

    QLabel *lblUnsubscribeAddress = nullptr;
    QLineEdit *txtUnsubscribeAddress = nullptr;
    QLabel *lblUnsubscribeLink = nullptr;
    QLineEdit *txtUnsubscribeLink = nullptr;
    QLabel *lblLinkNote = nullptr;
    QLabel *lblReplyTo = nullptr;
    QLineEdit *txtReplyTo = nullptr;
    QCheckBox *chkUnsubscribeLine = nullptr;
    QCheckBox *chkFillPlaceholders = nullptr;
    QGroupBox *fraRich = nullptr;
    QCheckBox *chkHtmlVersion = nullptr;
    QRadioButton *optHtmlFromMarkdown = nullptr;
    QRadioButton *optHtmlFromFile = nullptr;
    QLineEdit *txtHtmlFile = nullptr;
    QPushButton *cmdChooseHtmlFile = nullptr;
    QLabel *lblListName = nullptr;
    QLineEdit *txtListName = nullptr;
    QLabel *lblListId = nullptr;
    QLineEdit *txtListId = nullptr;
    QPushButton *cmdOK = nullptr;
    QPushButton *cmdCancel = nullptr;

private slots:
    void cmdOK_Click();
    void txtUnsubscribeLink_Change();
    void chkHtmlVersion_Click();
    void optHtmlFromFile_Click();
    void cmdChooseHtmlFile_Click();
    void txtListName_Change();

private:
    MessageSettings typedOptions() const;
    bool chooseHtmlFile();

    ConnectionSettingsFile m_file;
    QString m_typedBody;
    QByteArray m_senderDomain;
    QButtonGroup *m_htmlSources = nullptr;
    // Until the id is edited by hand, it follows the name.
    bool m_listIdTyped = false;
};
