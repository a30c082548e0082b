#pragma once

#include "broadcast/connectiontest.h"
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

// "Connection": the server, the port, the security and the sign-in. OK
// checks and saves them (the server as line 1 of setting.txt, the rest in
// connection.ini, the password in memory or the keyring); Cancel leaves all
// as it was; Test tries them as typed, up to the sign-in, and sends no mail.
class ConnectionWindow : public QDialog
{
    Q_OBJECT

public:
    ConnectionWindow(const SettingsFile &settingsFile, const ConnectionSettingsFile &connectionFile,
                     QWidget *parent = nullptr);
    ~ConnectionWindow() override;

    // Where a password goes: this run's memory, and the keyring for one to
    // remember. None: nowhere.
    void setPasswords(SessionPasswords *passwords);
    void setExtraCaCertificates(const QList<QSslCertificate> &certificates);
    // For Test's hint on a user name that is another address.
    void setSenderAddress(const QString &address) { m_senderAddress = address; }
    void setTestTimeouts(const SmtpTimeouts &timeouts);
    // The SHA-256 of the certificate Test was told to trust, if any.
    QByteArray pinnedCertificate() const { return m_pin.pinnedCertificate; }

    QLabel *lblServer = nullptr;
    QLineEdit *txtServer = nullptr;
    QLabel *lblPort = nullptr;
    QLineEdit *txtPort = nullptr;
    QLabel *lblSecurity = nullptr;
    QComboBox *cboSecurity = nullptr;
    QCheckBox *chkSignIn = nullptr;
    QLabel *lblUserName = nullptr;
    QLineEdit *txtUserName = nullptr;
    QLabel *lblPassword = nullptr;
    QLineEdit *txtPassword = nullptr;
    QCheckBox *chkRemember = nullptr;
    QPlainTextEdit *txtTestResult = nullptr;
    QPushButton *cmdTest = nullptr;
    QPushButton *cmdOK = nullptr;
    QPushButton *cmdCancel = nullptr;

private slots:
    void cboSecurity_Change(int index);
    void chkSignIn_Click();
    void cmdTest_Click();
    void cmdOK_Click();
    void cmdCancel_Click();
    void Test_Finished();

private:
    void buildControls();
    void showValues();
    // The values as typed, or why they cannot be used.
    std::optional<ConnectionSettings> typedSettings(QString *why) const;
    QString saveValues(const ConnectionSettings &connection);
    QString testReport(const ConnectionSettings &connection) const;
    void offerTrust();

    SettingsFile m_settingsFile;
    ConnectionSettingsFile m_connectionFile;
    ConnectionSettings m_loaded;
    QString m_loadedServer;
    // Only its trusted certificate, with the server and port it is for.
    ConnectionSettings m_pin;
    QString m_senderAddress;
    SessionPasswords *m_passwords = nullptr;
    // The trial conversation, and the values it tries.
    ConnectionTest m_test;
    ConnectionSettings m_tested;
    QString m_testedServer;
};
