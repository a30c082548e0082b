#pragma once

#include "broadcast/mailboxtest.h"
#include "broadcast/sessionpasswords.h"
#include "store/connectionsettings.h"
#include "store/settingsfile.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

// "Mailbox": the IMAP mailbox Quillora reads what comes back from. OK checks
// and saves it in connection.ini's [Mailbox] (the password in memory, or the
// keyring when Remember is ticked); an empty server unsets it. Test signs in
// and opens the folder read-only, as the check will.
class MailboxWindow : public QDialog
{
    Q_OBJECT

public:
    MailboxWindow(const SettingsFile &settingsFile, const ConnectionSettingsFile &connectionFile,
                  QWidget *parent = nullptr);
    ~MailboxWindow() override;

    // Where the password goes: this run's memory, and the keyring for one to
    // remember. None: it is asked for at each Test and kept nowhere.
    void setPasswords(SessionPasswords *passwords) { m_passwords = passwords; }
    void setExtraCaCertificates(const QList<QSslCertificate> &certificates);
    void setTestTimeouts(const ImapTimeouts &timeouts);

    QLabel *lblServer = nullptr;
    QLineEdit *txtServer = nullptr;
    QLabel *lblPort = nullptr;
    QLineEdit *txtPort = nullptr;
    QLabel *lblSecurity = nullptr;
    QComboBox *cboSecurity = nullptr;
    QLabel *lblUserName = nullptr;
    QLineEdit *txtUserName = nullptr;
    QCheckBox *chkRemember = nullptr;
    QLabel *lblOwnAddress = nullptr;
    QLineEdit *txtOwnAddress = nullptr;
    QLabel *lblFolder = nullptr;
    QComboBox *cboFolder = nullptr;
    QLabel *lblRemoveAfter = nullptr;
    QSpinBox *spnRemoveAfter = nullptr;
    QLabel *lblRemoveNote = nullptr;
    QLabel *lblAuthservId = nullptr;
    QLineEdit *txtAuthservId = nullptr;
    QLabel *lblAddresses = nullptr;
    QLabel *lblWarning = nullptr;
    QPlainTextEdit *txtTestResult = nullptr;
    QPushButton *cmdTest = nullptr;
    QPushButton *cmdOK = nullptr;
    QPushButton *cmdCancel = nullptr;

private slots:
    void cboSecurity_Change(int index);
    void txtUserName_Change();
    void cmdTest_Click();
    void cmdOK_Click();
    void cmdCancel_Click();
    void Test_Finished();

private:
    void buildControls();
    void showValues();
    void showWarnings();
    // The settings as typed, or why they cannot be used.
    std::optional<MailboxSettings> typedSettings(QString *why) const;
    QString saveValues(const MailboxSettings &mailbox);
    QString testReport() const;
    void offerTrust();

    ConnectionSettingsFile m_connectionFile;
    MailboxSettings m_loaded;
    // Only its trusted certificate, with the server and port it is for.
    MailboxSettings m_pin;
    QString m_senderAddress;
    QString m_unsubscribeAddress;
    SessionPasswords *m_passwords = nullptr;
    MailboxTest m_test;
    MailboxSettings m_tested;
    QString m_testedPassword; // kept in memory once it signed in
    bool m_testDone = false;
};
