/*
 * Edits the mail server's name and the values for connecting to it, and can try them out before
 * they are saved. showValues() fills the controls once and keeps what it read in m_loaded and
 * m_loadedServer, against which saving compares. Test and OK both take their values through
 * typedSettings(), so they apply the same checks. A certificate accepted after a test goes into
 * m_pin, from where typedSettings() picks it up; it reaches the file with OK. The password takes a
 * path of its own, through the SessionPasswords given to setPasswords().
 */
#include "windows/connectionwindow.h"

#include "broadcast/connectiondelivery.h"
#include "windows/widgets/certificatequestion.h"
#include "windows/widgets/messageboxes.h"
#include "windows/widgets/passwordprompt.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

using Security = ConnectionSettings::Security;

} // namespace

ConnectionWindow::ConnectionWindow(const SettingsFile &settingsFile,
                                   const ConnectionSettingsFile &connectionFile, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
    , m_settingsFile(settingsFile)
    , m_connectionFile(connectionFile)
{
    setObjectName(QStringLiteral("ConnectionWindow"));
    setWindowTitle(QStringLiteral("Connection"));
    setModal(true);
    // The order matters: showValues() writes into the controls made here, and the size is fixed
    // once they are filled.
    buildControls();
    showValues();
    setFixedSize(sizeHint());
}

ConnectionWindow::~ConnectionWindow() = default;

void ConnectionWindow::buildControls()
{
    // Hands back a plain QWidget, so each caller casts to the type it has just created.
    auto named = [](QWidget *widget, const char *name) {
        widget->setObjectName(QLatin1String(name));
        return widget;
    };
    txtServer = static_cast<QLineEdit *>(named(new QLineEdit(this), "txtServer"));
    txtPort = static_cast<QLineEdit *>(named(new QLineEdit(this), "txtPort"));
    // Five digits are enough for 65535 but also let 99999 in, so typedSettings() still checks the
    // range.
    txtPort->setMaxLength(5);
    cboSecurity = static_cast<QComboBox *>(named(new QComboBox(this), "cboSecurity"));
    // The enum value travels as item data, so reading the choice does not depend on the order of
    // the entries.
    for (Security choice : {Security::None, Security::StartTls, Security::Tls})
        cboSecurity->addItem(ConnectionSettings::securityName(choice), int(choice));
    chkSignIn = static_cast<QCheckBox *>(named(new QCheckBox(QStringLiteral("Sign in"), this), "chkSignIn"));
    txtUserName = static_cast<QLineEdit *>(named(new QLineEdit(this), "txtUserName"));
    txtPassword = static_cast<QLineEdit *>(named(new QLineEdit(this), "txtPassword"));
    txtPassword->setEchoMode(QLineEdit::Password);
    chkRemember = static_cast<QCheckBox *>(
        named(new QCheckBox(QStringLiteral("Remember the password"), this), "chkRemember"));
    chkRemember->setToolTip(QStringLiteral("Kept in the system keyring, never in a file"));
    txtTestResult = static_cast<QPlainTextEdit *>(named(new QPlainTextEdit(this), "txtTestResult"));
    txtTestResult->setReadOnly(true);
    txtTestResult->setPlaceholderText(QStringLiteral("Test tries these values up to the sign-in and "
                                                     "sends no mail; what it finds shows here."));
    txtTestResult->setMinimumSize(460, 150);
    cmdTest = static_cast<QPushButton *>(named(new QPushButton(QStringLiteral("Test"), this), "cmdTest"));
    cmdOK = static_cast<QPushButton *>(named(new QPushButton(QStringLiteral("OK"), this), "cmdOK"));
    cmdCancel = static_cast<QPushButton *>(
        named(new QPushButton(QStringLiteral("Cancel"), this), "cmdCancel"));
    cmdOK->setDefault(true);

    auto label = [this](const QString &text, QWidget *buddy, const char *name) {
        auto *shown = new QLabel(text, this);
        shown->setObjectName(QLatin1String(name));
        // The buddy makes the letter after & in the label move the focus to the field.
        shown->setBuddy(buddy);
        return shown;
    };
    lblServer = label(QStringLiteral("&Server"), txtServer, "lblServer");
    lblPort = label(QStringLiteral("&Port"), txtPort, "lblPort");
    lblSecurity = label(QStringLiteral("S&ecurity"), cboSecurity, "lblSecurity");
    lblUserName = label(QStringLiteral("&User name"), txtUserName, "lblUserName");
    lblPassword = label(QStringLiteral("Pass&word"), txtPassword, "lblPassword");

    auto *form = new QFormLayout;
    form->addRow(lblServer, txtServer);
    form->addRow(lblPort, txtPort);
    form->addRow(lblSecurity, cboSecurity);
    form->addRow(QString(), chkSignIn);
    form->addRow(lblUserName, txtUserName);
    form->addRow(lblPassword, txtPassword);
    form->addRow(QString(), chkRemember);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(cmdTest);
    buttons->addStretch();
    buttons->addWidget(cmdOK);
    buttons->addWidget(cmdCancel);
    auto *all = new QVBoxLayout(this);
    all->addLayout(form);
    all->addWidget(txtTestResult);
    all->addLayout(buttons);

    SmtpTimeouts timeouts; // a test should not take minutes to say no
    // Fifteen seconds each for connecting, the greeting and HELO; the other limits keep the
    // defaults of SmtpTimeouts.
    timeouts.connectMs = timeouts.greetingMs = timeouts.heloMs = 15 * 1000;
    m_test.setTimeouts(timeouts);
    connect(&m_test, &ConnectionTest::finished, this, &ConnectionWindow::Test_Finished);

    // This signal also comes when code changes the index, which is why showValues() blocks it. The
    // clicked signal of chkSignIn comes from the user alone, so showValues() has to call that slot
    // itself.
    connect(cboSecurity, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &ConnectionWindow::cboSecurity_Change);
    connect(chkSignIn, &QCheckBox::clicked, this, &ConnectionWindow::chkSignIn_Click);
    connect(cmdTest, &QPushButton::clicked, this, &ConnectionWindow::cmdTest_Click);
    connect(cmdOK, &QPushButton::clicked, this, &ConnectionWindow::cmdOK_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &ConnectionWindow::cmdCancel_Click);
}

// Looks the password up under the account as loaded, so it has to come after showValues(), which
// the constructor runs. Null is accepted: the field then stays as it is, and saving keeps no
// password.
void ConnectionWindow::setPasswords(SessionPasswords *passwords)
{
    m_passwords = passwords;
    // This run's password, when one was given: it is in memory already.
    if (m_passwords && m_loaded.signIn)
        txtPassword->setText(
            m_passwords->kept(ConnectionDelivery::passwordAccount(m_loaded, m_loadedServer))
                .value_or(QString()));
}

void ConnectionWindow::setExtraCaCertificates(const QList<QSslCertificate> &certificates)
{
    m_test.setExtraCaCertificates(certificates);
}

// Replaces the whole set of limits, the fifteen seconds from buildControls() included.
void ConnectionWindow::setTestTimeouts(const SmtpTimeouts &timeouts)
{
    m_test.setTimeouts(timeouts);
}

void ConnectionWindow::showValues()
{
    // With no server stored the field starts empty.
    m_loadedServer = m_settingsFile.ReadSettingsFile().server.value_or(QString());
    m_loaded = m_connectionFile.read();
    // A copy apart from m_loaded: accepting a certificate changes m_pin, while m_loaded goes on
    // telling what the file held.
    m_pin = m_loaded;
    // A pin from before pins named their server was made for this one.
    if (m_pin.pinnedServer.isEmpty())
        m_pin.pinnedServer = m_loadedServer;
    txtServer->setText(m_loadedServer);
    txtPort->setText(QString::number(m_loaded.port));
    {
        // The port field is already filled here. Unblocked, cboSecurity_Change() would take a
        // saved port that is the usual one of another security for an untouched default and
        // replace it.
        const QSignalBlocker quiet(cboSecurity); // the port as saved, not as proposed
        cboSecurity->setCurrentIndex(cboSecurity->findData(int(m_loaded.security)));
    }
    chkSignIn->setChecked(m_loaded.signIn);
    txtUserName->setText(m_loaded.userName);
    chkRemember->setChecked(m_loaded.rememberPassword);
    // setChecked() emits no clicked signal, so the fields for signing in are enabled or greyed by
    // this call.
    chkSignIn_Click();
}

void ConnectionWindow::cboSecurity_Change(int)
{
    // A port still at a default follows the security; one typed stays.
    const auto chosen = Security(cboSecurity->currentData().toInt());
    // Text that is no port, such as "abc" or 70000, becomes 0 and matches no default. It stays in
    // the field until typedSettings() turns it down.
    const quint16 port = txtPort->text().trimmed().toUShort();
    // A port such as 2525 is taken as the user's own choice and kept; an empty field is filled
    // with the usual one.
    const bool atDefault = txtPort->text().trimmed().isEmpty()
        || port == ConnectionSettings::kDefaultPort
        || port == ConnectionSettings::usualPort(Security::StartTls)
        || port == ConnectionSettings::usualPort(Security::Tls);
    if (atDefault)
        txtPort->setText(QString::number(ConnectionSettings::usualPort(chosen)));
}

// Greys the fields but leaves what is in them, so turning Sign in off and on again loses nothing
// typed.
void ConnectionWindow::chkSignIn_Click()
{
    const bool signIn = chkSignIn->isChecked();
    for (QWidget *widget : {static_cast<QWidget *>(txtUserName), static_cast<QWidget *>(txtPassword),
                            static_cast<QWidget *>(chkRemember), static_cast<QWidget *>(lblUserName),
                            static_cast<QWidget *>(lblPassword)})
        widget->setEnabled(signIn);
}

// Turns the controls into settings, or returns nothing and puts the first problem found into *why,
// which must not be null. Changes no control, so the caller decides where the problem is shown: OK
// uses a message box, Test the result field.
std::optional<ConnectionSettings> ConnectionWindow::typedSettings(QString *why) const
{
    ConnectionSettings connection;
    bool ok = false;
    const uint port = txtPort->text().trimmed().toUInt(&ok);
    // Empty or non-numeric text fails through ok; 0 and 99999 convert well and fail on the range.
    if (!ok || port < 1 || port > 65535) {
        *why = QStringLiteral("The port must be a number from 1 to 65535 (25, 587 for STARTTLS, "
                              "465 for TLS).");
        return std::nullopt;
    }
    connection.port = quint16(port);
    connection.security = Security(cboSecurity->currentData().toInt());
    connection.signIn = chkSignIn->isChecked();
    connection.userName = txtUserName->text().trimmed();
    // The box is only greyed when Sign in is off and may still be ticked, so its state counts only
    // together with Sign in.
    connection.rememberPassword = connection.signIn && chkRemember->isChecked();
    // A certificate trusted for another server or port is not this one's.
    if (m_pin.pinHoldsFor(txtServer->text().trimmed(), connection.port)) {
        // When the pin does not hold, these fields keep the defaults of a new ConnectionSettings,
        // so saving after a change of server or port does not carry the old pin along.
        connection.pinnedCertificate = m_pin.pinnedCertificate;
        connection.pinnedServer = m_pin.pinnedServer;
        connection.pinnedPort = m_pin.pinnedPort;
        connection.pinnedExpiredAccepted = m_pin.pinnedExpiredAccepted;
    }
    if (connection.signIn && connection.userName.isEmpty()) {
        *why = QStringLiteral("Signing in needs a user name: type it, or turn off Sign in.");
        return std::nullopt;
    }
    if (connection.signIn && connection.security == Security::None) {
        *why = QStringLiteral("A password never goes over a plain connection: choose STARTTLS "
                              "or TLS to sign in, or turn off Sign in.");
        return std::nullopt;
    }
    // A name left in the greyed field is not saved.
    if (!connection.signIn)
        connection.userName.clear();
    return connection;
}

void ConnectionWindow::cmdOK_Click()
{
    QString why;
    const std::optional<ConnectionSettings> connection = typedSettings(&why);
    if (!connection) {
        MessageBoxes::inform(this, why);
        return;
    }
    // An empty text means success. On a failure the window stays open with everything typed still
    // in place.
    why = saveValues(*connection);
    if (!why.isEmpty()) {
        MessageBoxes::inform(this, why);
        return;
    }
    accept();
}

// Writes the server, then the connection, then deals with the password, and returns at the first
// file that fails, so no password is kept for settings that were not saved. Returns the error
// text, or an empty one when both files are written.
QString ConnectionWindow::saveValues(const ConnectionSettings &connection)
{
    const QString server = txtServer->text().trimmed();
    // An unchanged server leaves the settings file unwritten.
    if (server != m_loadedServer) {
        // Line 1 only; the sender's name and address stay.
        Settings settings = m_settingsFile.ReadSettingsFile();
        settings.server = server;
        const SettingsWriteResult written = m_settingsFile.WriteSettingsFile(settings);
        if (!written.ok)
            return written.error;
    }
    QString why = m_connectionFile.write(connection);
    if (!why.isEmpty())
        return why;

    // Built from the new values: after a change of user or server, the password is kept under the
    // new account.
    const QString account = ConnectionDelivery::passwordAccount(connection, server);
    // Not trimmed, unlike the other fields, since spaces can belong to a password.
    const QString password = txtPassword->text();
    // An empty field means no change here; it does not erase a password kept earlier.
    if (!connection.signIn || password.isEmpty()) {
        // Nothing typed: the password is asked for, or read from the
        // keyring, at the first delivery.
    } else if (m_passwords) {
        // Done whether or not Remember is ticked, and before the keyring is tried, so the password
        // is there for this run even if the keyring fails.
        m_passwords->keep(account, password);
        if (connection.rememberPassword && m_passwords->hasKeyring()) {
            // A keyring that fails brings a message but does not fail the save: both files are
            // written by now, and the window closes.
            const Keyring::Result written = m_passwords->remember(account, password);
            if (written.status != Keyring::Result::Ok)
                MessageBoxes::inform(this, QStringLiteral("The keyring cannot be reached (%1): the "
                                                          "password is kept in memory until "
                                                          "Quillora ends, and asked for at the next "
                                                          "start.").arg(written.error));
        }
    }
    // Uses the account as loaded, since user or server may have changed in the window and the old
    // password lies under the old one. Turning off Sign in leads here too, because typedSettings()
    // then clears rememberPassword.
    if (m_loaded.rememberPassword && !connection.rememberPassword && m_passwords)
        m_passwords->forget(ConnectionDelivery::passwordAccount(m_loaded, m_loadedServer));
    return {};
}

// A certificate accepted after a test is dropped with the window, as m_pin is written by OK alone.
void ConnectionWindow::cmdCancel_Click()
{
    if (m_test.isRunning())
        m_test.cancel();
    reject();
}

// Tries the values as typed, without saving them. The test runs on after this returns, and
// Test_Finished() takes up its result.
void ConnectionWindow::cmdTest_Click()
{
    if (m_test.isRunning())
        return;
    QString why;
    const std::optional<ConnectionSettings> connection = typedSettings(&why);
    if (!connection) {
        txtTestResult->setPlainText(why);
        return;
    }
    const QString server = txtServer->text().trimmed();
    QString password;
    if (connection->signIn) {
        password = txtPassword->text();
        if (password.isEmpty()) {
            // Asked for this test alone: the answer goes to m_test.start() but not into the field
            // or m_passwords, so a later OK does not save it.
            const std::optional<QString> typed = PasswordPrompt::ask(
                this, QStringLiteral("The password for signing in as %1 at %2:")
                          .arg(connection->userName, server));
            // Without an answer no test starts, and the result shown before stays.
            if (!typed)
                return;
            password = *typed;
        }
    }
    txtTestResult->setPlainText(
        QStringLiteral("Testing %1, port %2...").arg(server).arg(connection->port));
    // The fields can still be edited while the test runs, so the report and a pin must go by this
    // copy. It is taken before start(), to be in place whenever the result comes.
    m_tested = *connection;
    m_testedServer = server;
    cmdTest->setEnabled(false);
    m_test.start(server, *connection, password);
}

// The report goes in first, replacing the "Testing" line, because offerTrust() appends its own
// line to it.
void ConnectionWindow::Test_Finished()
{
    cmdTest->setEnabled(true);
    txtTestResult->setPlainText(testReport(m_tested));
    const ConnectionTest::Report &report = m_test.report();
    // A wrong name, or a fault an authority found, is never the user's to set aside.
    if (report.certificateRefused && report.certificateTrustable)
        offerTrust();
}

// Builds the text from the test's report and the settings that were tested, passed in by the
// caller. Parts that the test did not get to, such as the greeting, TLS or the certificate, are
// left out.
QString ConnectionWindow::testReport(const ConnectionSettings &connection) const
{
    const ConnectionTest::Report &report = m_test.report();
    QStringList lines;
    // Delivered stands for success here as well, though a test sends no mail.
    lines.append(report.outcome == DeliveryOutcome::Delivered
                     ? QStringLiteral("The test went through; no mail was sent.")
                     : QStringLiteral("The test failed: ")
                         + report.problems.join(QStringLiteral("; ")));
    if (report.greeting)
        lines.append(QStringLiteral("Greeting: ") + report.greeting->text());
    if (!report.extensions.isEmpty())
        lines.append(QStringLiteral("Extensions offered: ")
                     + report.extensions.join(QStringLiteral(", ")));
    if (!report.tls.isEmpty())
        lines.append(QStringLiteral("TLS: ") + report.tls);
    if (!report.certificate.isNull())
        lines.append(CertificateQuestion::describe(report.certificate));
    // Without Sign in there is no line at all, so that "not signed in" does not look like a
    // failure.
    if (connection.signIn)
        lines.append(report.signedIn
                         ? QStringLiteral("Sign-in: signed in as ") + connection.userName
                         : QStringLiteral("Sign-in: not signed in"));

    // Hints, where the values as typed are a likely cause or a risk.
    if (connection.port == 465 && connection.security == Security::None)
        lines.append(QStringLiteral("Hint: port 465 expects TLS from the first byte: choose \"TLS\"."));
    // The filter looks for the word inside each extension line and ignores case, so "starttls"
    // counts too.
    if (connection.security == Security::None
        && report.extensions.filter(QStringLiteral("STARTTLS"), Qt::CaseInsensitive).size() > 0)
        lines.append(QStringLiteral("Hint: the server offers STARTTLS: choose \"STARTTLS\" so that "
                                    "the connection is encrypted."));
    if (connection.signIn && connection.userName.contains(QLatin1Char('@'))
        && connection.userName.compare(m_senderAddress.trimmed(), Qt::CaseInsensitive) != 0)
        lines.append(QStringLiteral("Hint: the user name is an address other than the sender's "
                                    "address (%1): many providers refuse or rewrite such mail.")
                         .arg(m_senderAddress));
    return lines.join(QLatin1Char('\n'));
}

// Asks whether to trust the refused certificate and, on a yes, replaces the pin in m_pin. On a no
// the earlier pin stays as it was.
void ConnectionWindow::offerTrust()
{
    const ConnectionTest::Report &report = m_test.report();
    // The pin is this SHA-256 fingerprint, not the certificate itself.
    const QByteArray fingerprint = SmtpConversation::sha256Fingerprint(report.certificate);
    if (!CertificateQuestion::askToTrust(this, report.certificate, report.certificateExpired))
        return;
    m_pin.pinnedCertificate = fingerprint;
    // The server and port of the test, not those in the fields now. If the user has changed them
    // since, pinHoldsFor() in typedSettings() decides whether the pin still applies.
    m_pin.pinnedServer = m_testedServer;
    m_pin.pinnedPort = m_tested.port;
    // Noted with the pin, so that an accepted expiry can be told from a certificate that was still
    // valid when trusted.
    m_pin.pinnedExpiredAccepted = report.certificateExpired;
    // Test can use the pin before OK, because typedSettings() reads it from m_pin and not from the
    // file.
    txtTestResult->appendPlainText(QStringLiteral("This certificate is trusted once you click OK; "
                                                  "click Test to try it."));
}
